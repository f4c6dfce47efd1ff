// The main loop: one cycle of the node's status work, a pause, and again.
#include "agent/loop.h"

#include <cstdint>
#include <mutex>
#include <thread>

#include "agent/network.h"
#include "agent/notify.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "config/constants.h"
#include "device/identity.h"
#include "device/player.h"
#include "device/stunnel.h"
#include "device/wireguard.h"
#include "log/log.h"
#include "model/json.h"
#include "model/node.h"
#include "model/server_data.h"
#include "server/calls.h"

namespace agent {
namespace {

// Moves the node to `status` and keeps the change in the state file at once.
void SetStatus(Records& r, model::NodeStatus status) {
  r.node.Status = status;
  StateDump(r.config, r.node);
  notify::Status(status);
}

// The server's data goes into files that root-run programs read: a record with a value that is
// not what its field is gets refused whole, and the node keeps what it had.
bool Acceptable(const model::Node& server) {
  std::string field;
  if (common::Error err = model::CheckServerData(server, &field)) {
    log::Error("Server data refused", {{"field", field}, {"error", err}});
    return false;
  }
  return true;
}

void Waiting(Records& r) {
  auto got = NodeStatusGET(r.client, r.fixed, r.node);
  if (got.err()) {
    log::Error("Node getting status failed", {{"error", got.err()}});
    return;
  }
  if (!got.value()) {
    log::Debug("Have no node data");
    return;
  }
  if (!Acceptable(*got.value())) return;
  r.node.MergeFromServer(&*got.value());
  StateDump(r.config, r.node);
  notify::Status(r.node.Status);
  if (r.node.Status >= model::APPROVED) {
    log::Debug("Node approved");
  } else {
    log::Info("Node still wait for approve");
  }
}

// The server's view of the node, taken in every sixth active cycle. False when the fetch failed
// and the rest of the cycle's work is to be skipped.
bool Fetch(Records& r, int64_t& cycle) {
  auto got = NodeStatusGET(r.client, r.fixed, r.node);
  if (got.err()) return false;
  log::Debug("Status getting OK");
  if (got.value() && Acceptable(*got.value())) {
    log::Debug("Node data from server", {{"data", model::NodeText(*got.value())}});
    const auto before = model::EncodeIndented(r.node);
    r.node.MergeFromServer(&*got.value());
    log::Debug("Node state after update from server", {{"data", model::NodeText(r.node)}});
    // Data that changed nothing is not written again: a steady node spares the device's flash.
    const auto after = model::EncodeIndented(r.node);
    if (!before.ok() || !after.ok() || before.value() != after.value()) StateDump(r.config, r.node);
    notify::Status(r.node.Status);
    // Each logs its own failure; the player's configuration is still brought in line.
    (void)WGFillConfig(r.config, r.node);
    (void)StunnelFillConfig(r.config, r.node);
    log::Debug("State updating OK");
  }
  if (auto err = PlayerConfigFill(r.fixed, r.node)) {
    log::Warn("Player config filling failed", {{"error", err}});
  } else {
    log::Debug("Player config OK");
  }
  cycle = 0;
  return true;
}

void Supervise(Records& r, int64_t& cycle) {
  if (auto err = NodeStatusPOST(r.client, r.fixed, r.node)) {
    log::Warn("Status posting failed", {{"error", err}});
  } else {
    log::Debug("Status posting OK");
  }
  if (cycle > 5 && !Fetch(r, cycle)) return;
  if (auto err = NetworkCheckTunnel(r)) {
    log::Debug("Tunnel checking failed", {{"error", err}});
  } else {
    log::Debug("Tunnel OK");
  }
}

// The current status's work; a step that succeeds moves the node on and goes on with the next
// status's work in the same cycle.
void StatusWork(Records& r, int64_t& cycle) {
  for (;;) {
    switch (r.node.Status) {
      case model::NEW:
        RefreshUptime(r.node, r.start_time);
        SetStatus(r, model::SETUPPED);
        continue;
      case model::SETUPPED: {
        auto added = NodeAddPUT(r.client, r.fixed, r.node);
        if (added.err()) {
          log::Debug("Node registering failed", {{"error", added.err()}});
          return;
        }
        // An answer without an address keeps the one we have; an empty one would cut the node
        // off from the server for good.
        if (!added.value().empty()) r.node.Api = added.value();
        r.node.Status = model::WAITING;
        log::Debug("Node wait approving");
        StateDump(r.config, r.node);
        notify::Status(r.node.Status);
        continue;
      }
      case model::WAITING:
        Waiting(r);
        return;
      case model::APPROVED:
        if (auto err = NetworkSetup(r)) {
          log::Error("Network check failed", {{"error", err}});
          return;
        }
        SetStatus(r, model::CONNECTED);
        log::Debug("Node connected");
        continue;
      case model::CONNECTED:
        HostnameReport(r.node);
        SetStatus(r, model::CONFIGURED);
        log::Debug("Node configured");
        continue;
      case model::CONFIGURED:
        SetStatus(r, model::ACTIVATED);
        log::Debug("Node activated");
        continue;
      case model::ACTIVATED:
        Supervise(r, cycle);
        return;
      case model::BANNED:
        return;
      default:
        log::Warn("Unknown status", {{"status", model::StatusNumber(r.node.Status)}});
        return;
    }
  }
}

// One cycle's work; false once a stop request has been taken.
bool Cycle(Records& r, int64_t& cycle) {
  std::lock_guard<std::mutex> lock(r.lock);
  if (TakeStopRequest()) {
    // The signal task ends right after putting the request; its last record comes first.
    r.signal_task.Collect();
    notify::Stopping();
    log::Info("Exiting main loop");
    StateDump(r.config, r.node);
    return false;
  }
  log::Debug("Main running", {{"cicle", cycle},
                              log::Duration("uptime_agent", r.node.Uptime.Agent),
                              log::Duration("uptime_system", r.node.Uptime.System)});
  RefreshUptime(r.node, r.start_time);
  StatusWork(r, cycle);
  ++cycle;
  log::Debug("Cicle finished");
  return true;
}

}  // namespace

void Run(Records& r) {
  int64_t cycle = 6;
  // The pause is outside the lock so that a hangup re-read can run meanwhile; a stop request
  // waits for the next cycle's check.
  while (Cycle(r, cycle)) {
    // Only a finished cycle feeds the watchdog: a cycle that hangs gets the agent restarted.
    notify::Watchdog();
    std::this_thread::sleep_for(r.fixed.cycle_pause);
  }
}

}  // namespace agent
