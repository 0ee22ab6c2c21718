/*
 * Finds the computer's home addresses and judges which one the phones should type. homeAddresses
 * filters and sorts what the system reports, and phonesAddress and decideAddress both take that
 * list together with the name of the interface that holds the default route. An address is tied to
 * the route by comparing interface names exactly, so both values have to come from the same
 * naming. Only currentHomeAddresses and checkAddress read the system.
 */
#include "health/address.h"
#include "base/ipv4.h"
#include "platform/environment.h"
#include "platform/network.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kelmot::health {
namespace {

// "192.168.56.1 (VirtualBox Host-Only Ethernet Adapter)", or with the interface's name where
// the system says nothing more.
std::string described(const HomeAddress& a) {
  const std::string& what = a.description.empty() ? a.interfaceName : a.description;
  if (what.empty()) return a.text;
  return a.text + " (" + what + ")";
}

}  // namespace

std::vector<HomeAddress> homeAddresses(const std::vector<platform::NetInterface>& interfaces,
                                       const std::optional<std::string>& addressIp) {
  // Both interface fields stay empty here. The list then has one element, which decideAddress
  // passes and phonesAddress returns as its first.
  if (addressIp && !addressIp->empty()) return {HomeAddress{*addressIp, {}, {}}};
  std::vector<HomeAddress> home;
  for (const platform::NetInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& bytes : iface.addresses) {
      auto v4 = base::asIpv4(bytes);
      // Tailscale's 100.64/10 is not private, so it never reaches this list.
      if (!v4 || !base::isPrivate(*v4)) continue;
      home.push_back(HomeAddress{base::dottedText(*v4), iface.name, iface.description});
    }
  }
  std::stable_sort(home.begin(), home.end(),
                   [](const HomeAddress& a, const HomeAddress& b) { return a.text < b.text; });
  return home;
}

std::optional<std::string> phonesAddress(const std::vector<HomeAddress>& home,
                                         const std::optional<std::string>& defaultRoute) {
  if (home.empty()) return std::nullopt;
  if (defaultRoute) {
    for (const HomeAddress& a : home) {
      if (a.interfaceName == *defaultRoute) return a.text;
    }
  }
  return home.front().text;
}

Check decideAddress(const std::vector<HomeAddress>& home,
                    const std::optional<std::string>& defaultRoute, const std::string& httpPort) {
  if (home.empty()) {
    return notOk(kAddress,
                 "This computer is on no home network, so the phones can't reach it. Connect it "
                 "to the router (by Wi-Fi or a cable).");
  }
  // A single address passes without a look at the route, since the phones have nothing to choose
  // between.
  if (home.size() == 1) return passed(kAddress);

  const HomeAddress* toRouter = nullptr;
  if (defaultRoute) {
    for (const HomeAddress& a : home) {
      if (a.interfaceName == *defaultRoute) {
        toRouter = &a;
        break;
      }
    }
  }
  std::string others;
  for (const HomeAddress& a : home) {
    // Compares the element, not its text or interface, so a second address on the router's
    // interface is still named among the others. With no match nothing is skipped and the text
    // holds the whole list.
    if (&a == toRouter) continue;
    if (!others.empty()) others += ", ";
    others += described(a);
  }
  if (toRouter == nullptr) {
    return notOk(kAddress, "This computer has several home addresses (" + others +
                               ") and none of them is on the way to the router. Connect the "
                               "computer to the home network; the phones need the address it "
                               "gets there.");
  }
  return notOk(
      kAddress,
      "The phones should use http://" + toRouter->text + ":" + httpPort +
          ", the address toward the router" +
          (toRouter->interfaceName.empty() ? std::string() : " (" + toRouter->interfaceName + ")") +
          ". The other addresses in the list belong to other adapters of this "
          "computer, which the phones can't reach: " +
          others + ".");
}

std::vector<HomeAddress> currentHomeAddresses() {
  return homeAddresses(platform::listInterfaces(), platform::getEnv("KELMOT_ADDRESS_IP"));
}

Check checkAddress(const std::string& httpPort) {
  return decideAddress(currentHomeAddresses(), platform::defaultRouteInterface(), httpPort);
}

}  // namespace kelmot::health
