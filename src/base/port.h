// Port numbers as the program's settings and callers write them: decimal text.
//
//   parsePort("47820") == 47820
//   parsePort("+80"), parsePort("65536"), parsePort("") are all nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmot::base {

// The port that `text` names: one to five decimal digits (nothing else, no sign or space) of
// a value up to 65535; nullopt otherwise. Pure; any thread.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace kelmot::base
