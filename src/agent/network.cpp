// Placeholder until this concern is built.
#include "agent/network.h"

namespace agent {

common::Error NetworkSetup() { return common::Error("not implemented"); }
common::Error NetworkCheckTunnel() { return common::Error("not implemented"); }
common::Error NetworkPingWGGW() { return common::Error("not implemented"); }
common::Error NetworkPingHost(const std::string&, const std::string&) { return common::Error("not implemented"); }
common::Error StunnelRestart() { return common::Error("not implemented"); }
common::Error Udp2TcpRestart() { return common::Error("not implemented"); }
common::Error WGRestart() { return common::Error("not implemented"); }

}  // namespace agent
