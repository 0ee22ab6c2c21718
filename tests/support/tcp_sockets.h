// What the kernel holds for a TCP port, read from Linux's /proc/net/tcp: tests use it to see
// that no socket of a closed server lingers (in TIME_WAIT, say) on the server's port.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelmot::testing {

// The states ("01" established ... "06" TIME_WAIT, "0A" listen) of the IPv4 TCP sockets whose
// local port is `port` (and, when `remotePort` is given, whose remote port is that), in this
// network namespace; nullopt where /proc/net/tcp is missing.
inline std::optional<std::vector<std::string>> tcpStatesOnLocalPort(
    const std::string& port, const std::string& remotePort = "") {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  const unsigned long wanted = std::strtoul(port.c_str(), nullptr, 10);
  const unsigned long wantedRemote = std::strtoul(remotePort.c_str(), nullptr, 10);
  std::vector<std::string> states;
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto remoteColon = remote.find(':');
    if (remoteColon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != wanted) continue;
    if (!remotePort.empty() &&
        std::strtoul(remote.c_str() + remoteColon + 1, nullptr, 16) != wantedRemote) {
      continue;
    }
    states.push_back(state);
  }
  return states;
}

// The name of a state as /proc/net/tcp writes it.
inline std::string tcpStateName(const std::string& state) {
  static const char* const kNames[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                       "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                       "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  const unsigned long n = std::strtoul(state.c_str(), nullptr, 16);
  return n < sizeof kNames / sizeof kNames[0] ? kNames[n] : state;
}

}  // namespace kelmot::testing
