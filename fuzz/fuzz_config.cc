// Reads arbitrary bytes as config.json and checks that whatever record comes out is written
// back into a file that reads as the same record, byte for byte the same on a second round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelmot::app::Config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Config decoded = kelmot::app::decodeConfig(text);

  const std::string encoded = kelmot::app::encodeConfig(decoded);
  // The file is one JSON object with no line feed after its closing brace.
  check(nlohmann::json::accept(encoded));
  check(!encoded.empty() && encoded.front() == '{' && encoded.back() == '}');
  check(encoded.find('\r') == std::string::npos);
  // The page and other tools may read the file: no raw <, > or & in it.
  check(encoded.find_first_of("<>&") == std::string::npos);

  const Config again = kelmot::app::decodeConfig(encoded);
  check(again == decoded);
  check(kelmot::app::encodeConfig(again) == encoded);
  return 0;
}
