#pragma once
// Network set-up after approval, the tunnel check by ICMP echo, and its repair.
#include <string>

#include "agent/records.h"
#include "common/error.h"

namespace agent {

// Writes the tunnel's files and checks the tunnel; logs each failure.
[[nodiscard]] common::Error NetworkSetup(const Records& r);
// Pings the gateway and, when it stays silent, restarts the tunnel's services in order.
[[nodiscard]] common::Error NetworkCheckTunnel(const Records& r);
[[nodiscard]] common::Error NetworkPingWGGW(const Records& r);
// Raw-socket ICMP echo run; src may be empty.
common::Error NetworkPingHost(const std::string& addr, const std::string& src);
[[nodiscard]] common::Error StunnelRestart(const Records& r);
[[nodiscard]] common::Error Udp2TcpRestart(const Records& r);
[[nodiscard]] common::Error WGRestart(const Records& r);

}  // namespace agent
