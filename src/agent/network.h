#pragma once
// Network set-up after approval, the tunnel check by ICMP echo, and its repair.
#include <string>

#include "common/error.h"

namespace agent {

common::Error NetworkSetup();
common::Error NetworkCheckTunnel();
common::Error NetworkPingWGGW();
// Raw-socket ICMP echo run; src may be empty.
common::Error NetworkPingHost(const std::string& addr, const std::string& src);
common::Error StunnelRestart();
common::Error Udp2TcpRestart();
common::Error WGRestart();

}  // namespace agent
