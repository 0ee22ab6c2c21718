// GET /api/status: everything the page shows (fifteen members), and the addresses the family
// types into the phone app.
//
// The addresses are either the family's own web address (domain mode) or the computer's private
// IPv4 addresses ("at home", sorted as text, or the one given by KELMOT_ADDRESS_IP) followed by
// its Tailscale addresses in 100.64.0.0/10 ("anywhere, on phones with Tailscale"), each as
// http://<address>:<httpPort>.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "app/state.h"
#include "console/endpoint.h"
#include "platform/network.h"

namespace kelmot::console {

// The status object: addresses, backups, dataDir, domain, keepAwake, lastBackup, mode,
// organizer, problem, reports, running, setupDone, startAtLogin, version, windows. Ignores the
// request and the body and never fails. The settings, the problem line, the last backup and
// `running` come from one snapshot of the state; the interface scan and the count of backups
// follow without the lock. The settings' members are those of app::kSettings.
Result<Json> statusEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& body);

// The address entries ({note, url}) for the phones, or null when there is none (pure: the
// interfaces and KELMOT_ADDRESS_IP's value are given). In mode "domain" exactly, one entry
// "anywhere" for https://<domain>, whatever the rest. Interfaces that are down or loopback
// count for nothing; of the others, IPv4 addresses given as 4 bytes or IPv4-mapped 16 bytes.
Json addressesFrom(const std::string& mode, const std::string& domain, const std::string& httpPort,
                   const std::vector<platform::NetInterface>& interfaces,
                   const std::optional<std::string>& addressIp);

// addressesFrom over the settings `cfg`, `httpPort`, the system's interfaces and
// KELMOT_ADDRESS_IP, all read afresh. Takes no lock.
Json addresses(const app::Config& cfg, const std::string& httpPort);

}  // namespace kelmot::console
