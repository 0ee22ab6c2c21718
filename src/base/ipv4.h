// IPv4 addresses as the network interfaces give them: 4 bytes, or 16 bytes of an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d). The status's list of addresses and the health checks read them
// the same way, through these functions, so they always speak of the same addresses.
//
//   if (auto a = base::asIpv4(bytes); a && base::isPrivate(*a)) home.push_back(dottedText(*a));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmot::base {

using Ipv4 = std::array<std::uint8_t, 4>;

// The IPv4 address inside `bytes`: 4 bytes as they are, or 16 bytes of the form
// ::ffff:a.b.c.d. Anything else is not IPv4.
std::optional<Ipv4> asIpv4(const std::vector<std::uint8_t>& bytes);

// "192.168.1.20".
std::string dottedText(const Ipv4& a);

// Whether `a` lies in a private range (10/8, 172.16/12, 192.168/16): a home network's address.
bool isPrivate(const Ipv4& a);

// Whether `a` lies in Tailscale's range (100.64/10).
bool isTailscale(const Ipv4& a);

}  // namespace kelmot::base
