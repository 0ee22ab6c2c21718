#include "console/patterns.h"

namespace kelmot::console {
namespace {

bool IsPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsLabelEnd(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsValidLabel(std::string_view label) {
  if (label.empty() || !IsLabelEnd(label.front()) || !IsLabelEnd(label.back())) return false;
  for (char c : label) {
    if (!IsLabelEnd(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool MatchesEmailPattern(std::string_view text) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsPatternSpace(text[i])) return false;
    if (text[i] == '@') {
      if (at != std::string_view::npos) return false;
      at = i;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  // After the "@": a dot that has at least one character on each side.
  std::string_view host = text.substr(at + 1);
  if (host.size() < 3) return false;
  return host.substr(1, host.size() - 2).find('.') != std::string_view::npos;
}

bool MatchesDomainPattern(std::string_view text) {
  int labels = 0;
  while (true) {
    std::size_t dot = text.find('.');
    if (!IsValidLabel(text.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

}  // namespace kelmot::console
