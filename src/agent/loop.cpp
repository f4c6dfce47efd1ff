// The main loop: one cycle of the node's status work, a pause, and again.
#include "agent/loop.h"

#include <cstdint>
#include <mutex>
#include <thread>

#include "agent/client.h"
#include "agent/constants.h"
#include "agent/identity.h"
#include "agent/log.h"
#include "agent/network.h"
#include "agent/notify.h"
#include "agent/player.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "agent/stunnel.h"
#include "agent/wireguard.h"
#include "model/node.h"

namespace agent {
namespace {

// Moves the node to `status` and keeps the change in the state file at once.
void SetStatus(model::NodeStatus status) {
  NodeState.Status = status;
  StateDump();
  notify::Status(status);
}

void Waiting() {
  auto got = NodeStatusGET();
  if (got.err) {
    log::Error("Node getting status failed", {{"error", got.err}});
    return;
  }
  if (!got.value) {
    log::Debug("Have no node data");
    return;
  }
  NodeState.MergeFromServer(&*got.value);
  StateDump();
  notify::Status(NodeState.Status);
  if (NodeState.Status >= model::APPROVED) {
    log::Debug("Node approved");
  } else {
    log::Info("Node still wait for approve");
  }
}

// The server's view of the node, taken in every sixth active cycle. False when the fetch failed
// and the rest of the cycle's work is to be skipped.
bool Fetch(int64_t& cicle) {
  auto got = NodeStatusGET();
  if (got.err) return false;
  log::Debug("Status getting OK");
  if (got.value) {
    log::Debug("Node data from server", {log::NodeData("data", *got.value)});
    NodeState.MergeFromServer(&*got.value);
    log::Debug("Node state after update from server", {log::NodeData("data", NodeState)});
    StateDump();
    notify::Status(NodeState.Status);
    WGFillConfig();
    StunnelFillConfig();
    log::Debug("State updating OK");
  }
  if (auto err = PlayerConfigFill()) {
    log::Warn("Player config filling failed", {{"error", err}});
  } else {
    log::Debug("Player config OK");
  }
  cicle = 0;
  return true;
}

void Supervise(int64_t& cicle) {
  if (auto err = NodeStatusPOST()) {
    log::Warn("Status posting failed", {{"error", err}});
  } else {
    log::Debug("Status posting OK");
  }
  if (cicle > 5 && !Fetch(cicle)) return;
  if (auto err = NetworkCheckTunnel()) {
    log::Debug("Tunnel checking failed", {{"error", err}});
  } else {
    log::Debug("Tunnel OK");
  }
}

// The current status's work; a step that succeeds moves the node on and goes on with the next
// status's work in the same cycle.
void StatusWork(int64_t& cicle) {
  for (;;) {
    switch (NodeState.Status) {
      case model::NEW:
        StateUpdate();
        SetStatus(model::SETUPPED);
        continue;
      case model::SETUPPED:
        if (auto err = NodeAddPUT()) {
          log::Debug("Node registering failed", {{"error", err}});
          return;
        }
        NodeState.Status = model::WAITING;
        log::Debug("Node wait approving");
        StateDump();
        notify::Status(NodeState.Status);
        continue;
      case model::WAITING:
        Waiting();
        return;
      case model::APPROVED:
        if (auto err = NetworkSetup()) {
          log::Error("Network check failed", {{"error", err}});
          return;
        }
        SetStatus(model::CONNECTED);
        log::Debug("Node connected");
        continue;
      case model::CONNECTED:
        HostnameSet();
        SetStatus(model::CONFIGURED);
        log::Debug("Node configured");
        continue;
      case model::CONFIGURED:
        SetStatus(model::ACTIVATED);
        log::Debug("Node activated");
        continue;
      case model::ACTIVATED:
        Supervise(cicle);
        return;
      case model::BANNED:
        return;
      default:
        log::Warn("Unknown status", {{"status", NodeState.Status}});
        return;
    }
  }
}

// One cycle's work; false once a stop request has been taken.
bool Cycle(int64_t& cicle) {
  std::lock_guard<std::mutex> lock(StateLock());
  if (TakeStopRequest()) {
    notify::Stopping();
    log::Info("Exiting main loop");
    StateDump();
    return false;
  }
  log::Debug("Main running", {{"cicle", cicle},
                              log::Duration("uptime_agent", NodeState.Uptime.Agent),
                              log::Duration("uptime_system", NodeState.Uptime.System)});
  StateUpdate();
  StatusWork(cicle);
  ++cicle;
  log::Debug("Cicle finished");
  return true;
}

}  // namespace

void Run() {
  int64_t cicle = 6;
  // The pause is outside the lock so that a hangup re-read can run meanwhile; a stop request
  // waits for the next cycle's check.
  while (Cycle(cicle)) {
    // Only a finished cycle feeds the watchdog: a cycle that hangs gets the agent restarted.
    notify::Watchdog();
    std::this_thread::sleep_for(Fixed().cycle_pause);
  }
}

}  // namespace agent
