// The two shapes the setup form checks: an email address and a web address (host name). Each
// is matched against the whole text in one pass, so the time grows with the text's length
// alone, whatever the text holds.
//
//   emailPattern:  ^[^@\s]+@[^@\s]+\.[^@\s]+$
//   domainPattern: ^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$
//
// Here \s is tab, line feed, form feed, carriage return and space only.
#pragma once

#include <string_view>

namespace kelmot::console {

// Something before one "@", and after it a dot with something on each side; no "@" elsewhere
// and no tab, line feed, form feed, carriage return or space anywhere.
bool matchesEmailPattern(std::string_view text);

// Two or more dot-separated labels of lower-case letters, digits and inner hyphens: no empty
// label, no hyphen at either end of a label, no trailing dot, port or path.
bool matchesDomainPattern(std::string_view text);

}  // namespace kelmot::console
