/*
 * Looks headers up by a front-to-back scan that compares names byte by byte, folding only A to Z
 * whatever the locale.
 */
#include "base/header_list.h"

namespace kelmot::base {
namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // The value is copied out, so it outlives the list.
    if (headerNameEquals(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace kelmot::base
