#include "app/state.h"

#include "platform/platform.h"

namespace kelmot::app {

ProcessValues valuesFromEnvironment() {
  ProcessValues v;
  if (auto port = platform::getEnv("KELMOT_ADMIN_PORT")) v.adminPort = *port;
  if (auto port = platform::getEnv("KELMOT_BOX_PORT")) v.boxPort = *port;
  if (auto port = platform::getEnv("KELMOT_HTTP_PORT")) v.httpPort = *port;
  if (auto upstream = platform::getEnv("KELMOT_DESK_UPSTREAM")) v.deskUpstream = *upstream;
  return v;
}

Result<std::string> randHex(std::size_t n) {
  auto bytes = platform::randomBytes(n);
  if (!bytes) return bytes.error();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (unsigned char b : *bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace kelmot::app
