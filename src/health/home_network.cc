/*
 * Picks out the computer's own addresses that count as home addresses, ties each to its adapter
 * and judges the network behind that adapter by its category. The adapter id is the link:
 * homeAdapters copies it from the interface, and networkOf looks it up in the network list. Both
 * homeProfile and decideNetworkProfile walk the home list front to back, so its order settles
 * which address answers first.
 */
#include "health/home_network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/ipv4.h"
#include "platform/firewall.h"
#include "platform/network.h"

namespace kelmot::health {
namespace {

bool sameId(const std::string& a, const std::string& b) {
  // The size test has to come first, because std::equal reads as many characters of `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Without the casts a character above 127 could reach std::tolower as a negative value,
           // which is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

unsigned profileBit(platform::NetworkCategory category) {
  switch (category) {
    case platform::NetworkCategory::kPrivate: return platform::kPrivateProfile;
    case platform::NetworkCategory::kDomain: return platform::kDomainProfile;
    // Leaves the switch for the return below, which a value outside the enumeration reaches too.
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
      const auto a = base::asIpv4(bytes);
      if (!a) continue;
      const std::string text = base::dottedText(*a);
      // An override replaces the private-range test, so it may name a public address, but it must
      // equal the dotted text exactly.
      if (addressOverride ? text == *addressOverride : base::isPrivate(*a)) {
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
      // The pointer reaches into the caller's vector and is valid only while that vector stays
      // unchanged.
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
  // Every address is looked at until one is public and kept out, so a private first network does
  // not hide a public second one. An address without a listed network is skipped.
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
