#include "base/ipv4.h"

namespace kelmot::base {

std::optional<Ipv4> asIpv4(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 4) return Ipv4{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (bytes.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return Ipv4{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string dottedText(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool isPrivate(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool isTailscale(const Ipv4& a) { return a[0] == 100 && a[1] >= 64 && a[1] <= 127; }

}  // namespace kelmot::base
