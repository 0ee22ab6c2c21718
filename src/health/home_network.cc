#include "health/home_network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "platform/firewall.h"
#include "platform/network.h"

namespace kelmot::health {
namespace {

std::optional<std::array<std::uint8_t, 4>> ipv4(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 4) return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes.size() == 16 && std::equal(kMapped, kMapped + 12, bytes.begin())) {
    return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
  }
  return std::nullopt;
}

bool isPrivate(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool sameId(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

unsigned profileBit(platform::NetworkCategory category) {
  switch (category) {
    case platform::NetworkCategory::kPrivate: return platform::kPrivateProfile;
    case platform::NetworkCategory::kDomain: return platform::kDomainProfile;
    case platform::NetworkCategory::kPublic: break;
  }
  return platform::kPublicProfile;
}

}  // namespace

std::vector<HomeAdapter> homeAdapters(const std::vector<platform::NetInterface>& interfaces,
                                      const std::optional<std::string>& addressOverride) {
  std::vector<HomeAdapter> home;
  for (const platform::NetInterface& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& bytes : i.addresses) {
      const auto a = ipv4(bytes);
      if (!a) continue;
      const std::string text = dotted(*a);
      if (addressOverride ? text == *addressOverride : isPrivate(*a)) {
        home.push_back(HomeAdapter{text, i.id});
      }
    }
  }
  std::stable_sort(home.begin(), home.end(), [](const HomeAdapter& x, const HomeAdapter& y) {
    return x.address < y.address;
  });
  return home;
}

const platform::ConnectedNetwork* networkOf(const std::vector<platform::ConnectedNetwork>& networks,
                                            const std::string& adapterId) {
  for (const platform::ConnectedNetwork& n : networks) {
    for (const std::string& id : n.adapterIds) {
      if (sameId(id, adapterId)) return &n;
    }
  }
  return nullptr;
}

std::optional<unsigned> homeProfile(const std::vector<HomeAdapter>& home,
                                    const std::vector<platform::ConnectedNetwork>& networks) {
  for (const HomeAdapter& h : home) {
    if (const auto* n = networkOf(networks, h.adapterId)) return profileBit(n->category);
  }
  return std::nullopt;
}

Check decideNetworkProfile(const std::vector<HomeAdapter>& home,
                           const Result<std::vector<platform::ConnectedNetwork>>& networks,
                           bool publicLetIn) {
  if (!networks) {
    return unknown(kNetworkProfile,
                   "Windows did not say how it treats the home network, so Kelmot Server cannot "
                   "tell whether it hides this computer from the phones.");
  }
  bool known = false;
  for (const HomeAdapter& h : home) {
    const platform::ConnectedNetwork* n = networkOf(*networks, h.adapterId);
    if (n == nullptr) continue;
    known = true;
    if (n->category == platform::NetworkCategory::kPublic && !publicLetIn) {
      const std::string name = n->name.empty() ? std::string() : " (\"" + n->name + "\")";
      return notOk(kNetworkProfile,
                   "Windows treats the home network of " + h.address + name +
                       " as public and hides this computer from the phones there. Choose "
                       "Private network for it in Windows' network settings, or let the phones "
                       "in on public networks too.",
                   kAllowPublic);
    }
  }
  if (!known) {
    return unknown(kNetworkProfile,
                   home.empty() ? "This computer has no home network address for the phones, so "
                                  "there is no network whose kind could keep them out."
                                : "Windows did not list the network of " + home.front().address +
                                      ", so Kelmot Server cannot tell how it treats it.");
  }
  return passed(kNetworkProfile);
}

}  // namespace kelmot::health
