// The `address-changed` check: the phones keep the address they were given, so when the
// router hands this computer another one (or it moves to another network) they lose it, and
// nothing else would say so. The home addresses the family last confirmed are kept in
// <dataDir>/confirmed-addresses, one a line, written at setup (or at the first check of an
// installation set up before the file existed) and by the fix `confirm-address`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/error.h"
#include "health/address.h"
#include "health/check.h"

namespace kelmot::health {

// The file's name in the data folder.
inline constexpr char kConfirmedAddressesFile[] = "confirmed-addresses";

// Decides `address-changed` (pure): not ok, with the fix confirm-address, when none of the
// `confirmed` addresses is among the `current` ones, naming the old address and the new one
// (`newAddress`, the one the phones should use); cannot tell while the computer has no home
// address at all (the `address` check says so); ok otherwise.
Check decideAddressChanged(const std::vector<std::string>& confirmed,
                           const std::vector<HomeAddress>& current,
                           const std::optional<std::string>& newAddress,
                           const std::string& httpPort);

// The file's addresses, one a line (pure); blank lines are skipped.
std::vector<std::string> parseConfirmedAddresses(const std::string& text);

// Keeps the current home addresses as the confirmed ones (durably, replacing the file whole).
// Home mode only; in domain mode it does nothing. Fails with the sentence of a write that
// failed. Any thread but the console's I/O thread.
Status confirmAddresses(app::Program& program);

// Reads the confirmed addresses (writing the current ones first when the file is missing),
// probes the interfaces and decides. Home mode only.
Check checkAddressChanged(app::Program& program);

}  // namespace kelmot::health
