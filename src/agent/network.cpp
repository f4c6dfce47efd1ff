#include "agent/network.h"

#include "config/config.h"
#include "config/constants.h"
#include "device/stunnel.h"
#include "device/wireguard.h"
#include "log/log.h"
#include "model/server_data.h"
#include "system/icmp.h"
#include "system/services.h"

namespace agent {

common::Error NetworkSetup(Records& r) {
  if (auto err = StunnelSetup(r.files, r.node, r.psk_written)) {
    log::Error("Stunnel setup failed", {{"error", err}});
    return err;
  }
  if (auto err = WGFillConfig(r.files, r.node)) {
    log::Error("WG setup failed", {{"error", err}});
    return err;
  }
  if (auto err = NetworkCheckTunnel(r)) {
    if (!err.stopped()) log::Error("Network check failed", {{"error", err}});
    return err;
  }
  return {};
}

void TunnelFilesFollowIdentity(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written) {
  const bool tunnel = node.Status >= model::APPROVED && node.Status <= model::ACTIVATED;
  (void)StunnelKeepPSK(files, node, psk_written, tunnel);
  (void)WGKeepConfigKey(files, node, tunnel);
}

// The tunnel is carried by stunnel, the relay and WireGuard, restarted in that order, each given
// time to come up before the next one starts on top of it. A stop ends the ping, a restart or a
// pause at once; the services are left as they are.
common::Error NetworkCheckTunnel(Records& r, const std::function<common::Error()>& refresh) {
  common::Error ping = NetworkPingWGGW(r);
  if (!ping) {
    log::Debug("Wireguard GW reachable");
    return {};
  }
  if (ping.stopped()) {
    log::Info("Tunnel check cut short by the stop");
    return ping;
  }
  log::Warn("WG ping failed, repair started");
  if (refresh) {
    if (common::Error err = refresh(); err.stopped()) return err;
  }
  for (auto restart : {StunnelRestart, Udp2TcpRestart, WGRestart}) {
    common::Error err = restart(r);
    if (!err && r.stop.WaitFor(r.fixed.repair_pause)) err = common::Error::Stopped("tunnel repair cut short");
    if (err.stopped()) log::Info("Tunnel repair cut short by the stop");
    if (err) return err;
  }
  log::Debug("Tunnel repair finished");
  return common::Error("Tunnel repair in progress");
}

common::Error NetworkPingWGGW(Records& r) {
  // The tunnel addresses are a list, possibly dual-stack; the gateway is reached over IPv4.
  const std::string& addresses = r.node.WG.Local.Address;
  const std::string src = model::FirstIPv4(addresses);
  if (src.empty() && r.ping_source_noted != addresses) {
    log::Warn("No IPv4 tunnel address, the kernel picks the ping source", {{"address", addresses}});
    r.ping_source_noted = addresses;
  }
  return NetworkPingHost(r.fixed.tunnel_gateway, src, &r.stop);
}

common::Error NetworkPingHost(const std::string& addr, const std::string& src, const common::Stop* stop) {
  const auto pong = [&addr] { log::Debug("Pong packet received", {{"host", addr}}); };
  const auto stats = icmp::Run(addr, src, icmp::Settings{}, pong, stop);
  if (stats.err()) return stats.err();
  log::Debug("Ping result", {{"loss", stats.value().loss}});
  if (stats.value().loss == 100.0) return common::Error("Host unreachable: " + addr);
  return {};
}

common::Error StunnelRestart(const Records& r) {
  return ServiceRestart(r.fixed, r.config.Service.Stunnel, &r.stop);
}
common::Error Udp2TcpRestart(const Records& r) {
  return ServiceRestart(r.fixed, r.config.Service.Udp2Tcp, &r.stop);
}
common::Error WGRestart(const Records& r) { return ServiceRestart(r.fixed, r.config.Service.WG, &r.stop); }

}  // namespace agent
