/*
 * Compares the home addresses the computer has now with those kept in a file in the data folder,
 * to tell when the phones have lost it. checkAddressChanged reads the file and the system and
 * leaves the verdict to decideAddressChanged, while confirmAddresses replaces the record with the
 * current list. writeConfirmed and parseConfirmedAddresses must agree on the format, one address a
 * line, because addresses are compared as exact text.
 */
#include "health/address_changed.h"

#include <algorithm>
#include <sstream>

#include "app/durable_file.h"
#include "app/log.h"
#include "base/mutex.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/network.h"

namespace kelmot::health {
namespace {

std::string confirmedPath(const app::ProcessValues& v) {
  return platform::joinPath({v.dataDir, kConfirmedAddressesFile});
}

// Two texts give "a and b", three give "a, b and c"; an empty list gives the empty text.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += i + 1 == texts.size() ? " and " : ", ";
    out += texts[i];
  }
  return out;
}

Status writeConfirmed(app::Program& program, const std::vector<HomeAddress>& current) {
  std::string text;
  for (const HomeAddress& a : current) text += a.text + "\n";
  // Written as the settings are, so that two confirmations never mix their files.
  return program.operations.save(
      [&] { return app::saveFile(program.env, confirmedPath(program.values), text); });
}

}  // namespace

std::vector<std::string> parseConfirmedAddresses(const std::string& text) {
  std::vector<std::string> addresses;
  std::istringstream lines(text);
  std::string line;
  // getline removes only the line feed, so the carriage return of a file saved with Windows line
  // ends has to go too, or the address would match none of the current ones. Spaces at the start
  // of a line are kept.
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) addresses.push_back(line);
  }
  return addresses;
}

Check decideAddressChanged(const std::vector<std::string>& confirmed,
                           const std::vector<HomeAddress>& current,
                           const std::optional<std::string>& newAddress,
                           const std::string& httpPort) {
  // Comes before the comparison: with no current address nothing could match, and being offline
  // would be reported as a change.
  if (current.empty() || !newAddress) {
    return unknown(kAddressChanged,
                   "Kelmot Server can't tell whether this computer's address changed while it is "
                   "on no network.");
  }
  const bool kept = std::any_of(confirmed.begin(), confirmed.end(), [&](const std::string& old) {
    return std::any_of(current.begin(), current.end(),
                       [&](const HomeAddress& now) { return now.text == old; });
  });
  // An empty record, such as a file of blank lines, names no old address to compare with, so it
  // passes too.
  if (kept || confirmed.empty()) return passed(kAddressChanged);
  return notOk(kAddressChanged,
               "This computer's address changed from " + joined(confirmed) + " to " + *newAddress +
                   ", so the phones can't find it. In the app on each phone, type http://" +
                   *newAddress + ":" + httpPort +
                   ", and in the router reserve that address for this computer so that it stays.",
               kConfirmAddress);
}

Status confirmAddresses(app::Program& program) {
  if (program.state.settings().Mode == "domain") return ok();
  const std::vector<HomeAddress> current = currentHomeAddresses();
  if (current.empty()) {
    return Error("This computer is on no home network, so there is no address to confirm.");
  }
  if (Status written = writeConfirmed(program, current); !written) {
    app::log("the confirmed addresses were not saved: " + written.error().forLog());
    return Error("Kelmot Server couldn't save the new address (see the logs folder).");
  }
  return ok();
}

Check checkAddressChanged(app::Program& program) {
  const std::vector<HomeAddress> current = currentHomeAddresses();
  const std::string path = confirmedPath(program.values);
  auto text = platform::readSmallRegularFile(path, 64 * 1024);
  if (!text) {
    // An installation set up before the file existed (or whose file was removed): what it
    // has now is what the phones were given most recently.
    if (!platform::exists(path) && !current.empty()) {
      // A failed write is only logged. The file is then still missing, so the next check tries
      // again.
      if (Status written = writeConfirmed(program, current); !written) {
        app::log("the confirmed addresses were not saved: " + written.error().forLog());
      }
      return passed(kAddressChanged);
    }
    // Whether the file is missing or unreadable, having no address is reported first, and no empty
    // list is written as the confirmed one.
    if (current.empty()) {
      return decideAddressChanged({}, current, std::nullopt, program.values.httpPort);
    }
    app::log("the confirmed addresses cannot be read: " + text.error().forLog());
    return unknown(kAddressChanged,
                   "Kelmot Server can't read the address the phones were given (see the logs "
                   "folder).");
  }
  return decideAddressChanged(parseConfirmedAddresses(*text), current,
                              phonesAddress(current, platform::defaultRouteInterface()),
                              program.values.httpPort);
}

}  // namespace kelmot::health
