/*
 * Builds start-up values: one function lays environment variables over the defaults in
 * ProcessValues, the other turns random bytes into hex text.
 */
#include "app/state.h"

#include "platform/environment.h"
#include "platform/random.h"

namespace kelmot::app {

ProcessValues valuesFromEnvironment() {
  ProcessValues v;
  if (auto port = platform::getEnv("KELMOT_ADMIN_PORT")) v.adminPort = *port;
  if (auto port = platform::getEnv("KELMOT_BOX_PORT")) v.boxPort = *port;
  if (auto port = platform::getEnv("KELMOT_HTTP_PORT")) v.httpPort = *port;
  if (auto upstream = platform::getEnv("KELMOT_DESK_UPSTREAM")) v.deskUpstream = *upstream;
  // Only ever fewer tries than usual: a mistyped value must not make a start wait longer.
  if (auto tries = platform::getEnv("KELMOT_BOX_PROBE_TRIES")) {
    // At most two digits reach stoi, so it cannot overflow: "05" gives 5, while "0" and "61" pass
    // here and fail the range test below.
    if (tries->size() <= 2 && tries->find_first_not_of("0123456789") == std::string::npos) {
      const int n = std::stoi(*tries);
      if (n >= 1 && n <= ProcessValues::kBoxProbeTries) v.boxProbeTries = n;
    }
  }
  return v;
}

Result<std::string> randHex(std::size_t n) {
  auto bytes = platform::randomBytes(n);
  if (!bytes) return bytes.error();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (unsigned char b : *bytes) {
    // The unsigned type keeps the shifted value within 0 to 15; the byte 0xAF becomes "af".
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace kelmot::app
