/*
 * Checks two text shapes with plain scans that keep no state between calls. The email check looks
 * for one "@" and then at the host after it, while the domain check cuts off one label at a time.
 */
#include "console/patterns.h"

namespace kelmot::console {
namespace {

bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool isLabelEnd(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isValidLabel(std::string_view label) {
  if (label.empty() || !isLabelEnd(label.front()) || !isLabelEnd(label.back())) return false;
  for (char c : label) {
    if (!isLabelEnd(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool matchesEmailPattern(std::string_view text) {
  std::size_t at = std::string_view::npos;
  // Runs to the end even after an "@", so that a second one or a later space is still found.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isPatternSpace(text[i])) return false;
    if (text[i] == '@') {
      if (at != std::string_view::npos) return false;
      at = i;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  // After the "@": a dot that has at least one character on each side.
  std::string_view host = text.substr(at + 1);
  if (host.size() < 3) return false;
  // Leaving out the first and last characters means a dot found here has a neighbour on each side:
  // "a.b" leaves "." and passes, ".com" leaves "co" and fails.
  return host.substr(1, host.size() - 2).find('.') != std::string_view::npos;
}

bool matchesDomainPattern(std::string_view text) {
  int labels = 0;
  while (true) {
    std::size_t dot = text.find('.');
    // Without a dot, npos makes this the whole rest. After a trailing dot the rest is empty, which
    // is no valid label.
    if (!isValidLabel(text.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

}  // namespace kelmot::console
