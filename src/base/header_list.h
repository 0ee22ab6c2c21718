// HTTP header fields as both the console's server and the program's HTTP client hold them: a
// list of name and value pairs in the order received (or set), names in the case they were
// written in, and the one rule for comparing names.
//
//   HeaderList headers = {{"Content-Type", "application/json"}};
//   findHeader(headers, "content-type") == "application/json"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmot::base {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Whether two header names are the same, compared without regard to ASCII case. Pure.
bool headerNameEquals(std::string_view a, std::string_view b);

// The value of the first header of `headers` named `name`, or nullopt when there is none.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

}  // namespace kelmot::base
