// Lower-casing what people type into the setup form (an e-mail or web address) with Unicode's
// simple case mapping, on UTF-8 text. Trimming it is base::trimUnicodeSpace.
//
//   toLower("ÄRGER@Example.COM") == "ärger@example.com"
#pragma once

#include <string>
#include <string_view>

namespace kelmot::console {

// `text` with every character replaced by its simple lower-case mapping (U+0130 becomes "i").
// Bytes that are not valid UTF-8 become U+FFFD.
std::string toLower(std::string_view text);

}  // namespace kelmot::console
