#pragma once
// Network set-up after approval, the tunnel check by ICMP echo, and its repair.
#include <functional>
#include <string>

#include "agent/records.h"
#include "common/error.h"
#include "device/stunnel.h"

namespace agent {

// Writes the tunnel's files and checks the tunnel; logs each failure.
[[nodiscard]] common::Error NetworkSetup(Records& r);
// The tunnel's identity files follow the node at every status, at start and at every fetch:
// stunnel's key file and WireGuard's configuration that name another node are written anew;
// missing ones are made only from approval on (the tunnel statuses), as before approval no
// tunnel exists. Each failure is logged where it happens; the next check tries again.
// psk_written is what this run last wrote to the key file.
void TunnelFilesFollowIdentity(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written);
// Pings the gateway and, when it stays silent, restarts the tunnel's services in order. A stop
// cuts either short: the error is stopped(), logged once here at INFO. `refresh`, when given,
// runs in a repair before the first restart, to bring the tunnel's files up to date; a stopped()
// error from it ends the repair (it has named what it cut short).
[[nodiscard]] common::Error NetworkCheckTunnel(Records& r,
                                               const std::function<common::Error()>& refresh = nullptr);
// Pings the gateway from the first IPv4 address of the node's tunnel addresses; with none, the
// kernel picks the source, which is logged once for each address list.
[[nodiscard]] common::Error NetworkPingWGGW(Records& r);
// Raw-socket ICMP echo run; src may be empty. A stop request ends it with a stopped() error.
common::Error NetworkPingHost(const std::string& addr, const std::string& src,
                              const common::Stop* stop = nullptr);
[[nodiscard]] common::Error StunnelRestart(const Records& r);
[[nodiscard]] common::Error Udp2TcpRestart(const Records& r);
[[nodiscard]] common::Error WGRestart(const Records& r);

}  // namespace agent
