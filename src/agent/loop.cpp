// The main loop: one cycle of the node's status work, a pause, and again.
#include "agent/loop.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "agent/network.h"
#include "agent/notify.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "common/clock.h"
#include "common/random.h"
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
#include "system/programs.h"

namespace agent {
namespace {

// What the loop keeps from one cycle to the next.
struct LoopState {
  // The fetch runs when it is above 5 (logged as "cicle").
  int64_t cycle = 6;
  notify::View::Tunnel tunnel = notify::View::Tunnel::Unknown;
  // Since when the gateway has not answered (the start of the first failed check), and the
  // repairs made since; nothing while it answers.
  std::optional<std::chrono::steady_clock::time_point> tunnel_down_since;
  int64_t repairs = 0;
  // The server said it does not know the node; told once until its answer changes.
  bool unknown_told = false;
};

// The status view with the tunnel as the loop last found it.
notify::View BuildStatusView(const Records& r, const LoopState& s) {
  notify::View v = StatusView(r);
  if (r.node.Status >= model::APPROVED) v.tunnel = s.tunnel;
  return v;
}

// The state file keeps the address the server named, also while requests go to another one
// (ServerFallback): a restart then tries the named one again.
void SaveState(const Records& r) {
  const std::string& kept = r.fallback.Kept(r.node.Api);
  if (kept == r.node.Api) {
    StateDump(r.files, r.node);
    return;
  }
  model::Node record = r.node;
  record.Api = kept;
  StateDump(r.files, record);
}

// Keeps a change of the record in the state file at once, and shows the status.
void SaveStateAndShowStatus(Records& r, const LoopState& s) {
  SaveState(r);
  notify::Status(BuildStatusView(r, s));
}

void SetStatus(Records& r, const LoopState& s, model::NodeStatus status) {
  r.node.Status = status;
  SaveStateAndShowStatus(r, s);
}

// The server named `api` for the node (its record or the registration answer; empty: none). A
// different address moves the node there, said at once.
void ServerNamed(Records& r, const std::string& api) {
  if (api.empty()) return;
  if (api != r.node.Api) log::Info("Server changed", {{"server", api}, {"previous", r.node.Api}});
  r.fallback.Named(api, std::chrono::steady_clock::now());
  r.node.Api = api;
}

// Every exchange tells whether its address served it as the node's server: the first such
// answer makes the address the one to fall back to, kept in its own file. Whatever else answers
// there (a proxy's 502, a web server's page, a server that does not know the node) does not.
void WatchServer(Records& r) {
  r.client.WatchReach([&r](bool served) {
    if (served) r.last_report.Served(common::RealtimeNanos() / 1000000000);
    if (r.fallback.Exchanged(r.node.Api, served, std::chrono::steady_clock::now()))
      (void)AnsweredServerStore(r.files, r.node.Api);
  });
}

// An address the server named that has not answered in all this time is left for the last one
// that answered, whose failures it does not share; that server decides anew.
void LeaveSilentServer(Records& r) {
  const auto now = std::chrono::steady_clock::now();
  const std::string to = r.fallback.Due(r.fixed, now);
  if (to.empty()) return;
  log::Warn("Silent server set aside", {{"server", to}, {"silent", r.node.Api}});
  r.fallback.Switch(r.fixed, now);
  r.node.Api = to;
  r.client.StartAfresh();
}

// Whether a request to the server may go in this cycle: not while a failing or busy server is
// given room. Skipped cycles are quiet (the pace logged when the wait began).
bool MayAskServer(const Records& r) {
  if (r.client.MayRequest()) return true;
  log::Debug("Server request deferred");
  return false;
}

// The server's data goes into files that root-run programs read: a record with a value that is
// not what its field is, or that would spoil the tunnel files of an approved node, gets refused
// whole, and the node keeps what it had.
bool Acceptable(const model::Node& node, const model::Node& server) {
  std::string field;
  if (common::Error err = model::CheckServerRecord(node.Status, server, &field)) {
    log::Error("Server data refused", {{"field", field}, {"error", err}});
    return false;
  }
  return true;
}

void Waiting(Records& r, LoopState& s) {
  if (!MayAskServer(r)) return;
  auto got = NodeStatusGET(r.client, r.fixed, r.node);
  if (got.err()) {
    if (!got.err().stopped()) log::Error("Node getting status failed", {{"error", got.err()}});
    return;
  }
  TunnelFilesFollowIdentity(r.files, r.node, r.psk_written);
  // A server that lost the node (a registration it could not keep) answers every poll 404: said
  // once, where an operator looks, rather than at DEBUG every cycle.
  if (got.value().code == 404) {
    if (!s.unknown_told) log::Warn("Server does not know the node", {{"uuid", r.node.UUID}});
    s.unknown_told = true;
  } else {
    s.unknown_told = false;
  }
  if (!got.value().node) {
    log::Debug("Have no node data");
    return;
  }
  const model::Node& server = *got.value().node;
  if (!Acceptable(r.node, server)) return;
  ServerNamed(r, server.Api);
  r.node.MergeFromServer(&server);
  SaveStateAndShowStatus(r, s);
  if (r.node.Status >= model::APPROVED) {
    log::Debug("Node approved");
  } else {
    log::Info("Node still wait for approve");
  }
}

// The server's view of the node, taken in every sixth active cycle. False when the fetch failed
// and the rest of the cycle's work is to be skipped.
bool Fetch(Records& r, LoopState& s) {
  auto got = NodeStatusGET(r.client, r.fixed, r.node);
  if (got.err()) return false;
  log::Debug("Status getting OK");
  if (got.value().node && Acceptable(r.node, *got.value().node)) {
    const model::Node& server = *got.value().node;
    log::Debug("Node data from server", {{"data", model::NodeText(server)}});
    const auto before = model::EncodeIndented(r.node);
    ServerNamed(r, server.Api);
    r.node.MergeFromServer(&server);
    log::Debug("Node state after update from server", {{"data", model::NodeText(r.node)}});
    // Data that changed nothing is not written again: a steady node spares the device's flash.
    const auto after = model::EncodeIndented(r.node);
    if (!before.ok() || !after.ok() || before.value() != after.value()) SaveState(r);
    // Each logs its own failure; the player's configuration is still brought in line.
    (void)WGFillConfig(r.files, r.node);
    (void)StunnelFillConfig(r.files, r.node);
    log::Debug("State updating OK");
  }
  TunnelFilesFollowIdentity(r.files, r.node, r.psk_written);
  if (auto err = PlayerConfigFill(r.files, r.fixed, r.node, &r.stop)) {
    if (err.stopped()) return false;
    log::Warn("Player config filling failed", {{"error", err}});
  } else {
    log::Debug("Player config OK");
  }
  s.cycle = 0;
  return true;
}

// fetched: this cycle's fetch has brought the server's data already.
void CheckTunnel(Records& r, LoopState& s, bool fetched) {
  // A silent gateway may mean that central changed its end (its WireGuard key, its stunnel port),
  // which the node learns from the server: the repair takes the server's data first, once for
  // each failed check, so that the services start with the new files rather than being restarted
  // with the old ones until the next fetch. Not when this cycle's fetch has just brought it, nor
  // from a server that failed this cycle's report or is given room. It is the cycle's fetch: the
  // next one comes six cycles on.
  const auto refresh = [&r, &s, fetched]() -> common::Error {
    if (fetched || r.client.pace().failures > 0 || !r.client.MayRequest()) return {};
    log::Debug("Server data asked before the repair");
    (void)Fetch(r, s);
    // A stop cut the fetch short, or came meanwhile: nothing is restarted.
    if (r.stop.requested()) return common::Error::Stopped("tunnel repair cut short");
    return {};
  };
  const auto started = std::chrono::steady_clock::now();
  if (auto err = NetworkCheckTunnel(r, refresh)) {
    // Cut short by the stop, the check found nothing out: the tunnel is shown as it was.
    if (err.stopped()) return;
    s.tunnel = notify::View::Tunnel::Down;
    if (!s.tunnel_down_since) s.tunnel_down_since = started;
    ++s.repairs;
    log::Debug("Tunnel checking failed", {{"error", err}});
    return;
  }
  // Said where an operator looks: the repairs above were WARN lines.
  if (s.tunnel_down_since) {
    // To the millisecond: the figure is read by people, and the repairs take seconds.
    const auto down = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    *s.tunnel_down_since);
    log::Info("Tunnel back",
              {log::Duration("down", std::chrono::nanoseconds(down).count()), {"repairs", s.repairs}});
    s.tunnel_down_since.reset();
    s.repairs = 0;
  }
  s.tunnel = notify::View::Tunnel::Ok;
  log::Debug("Tunnel OK");
}

void Supervise(Records& r, LoopState& s) {
  // While the server is given room only its requests wait; the tunnel is looked after as ever.
  if (!MayAskServer(r)) {
    CheckTunnel(r, s, false);
    return;
  }
  if (auto err = NodeStatusPOST(r.client, r.fixed, r.node)) {
    if (err.stopped()) return;
    log::Warn("Status posting failed", {{"error", err}});
  } else {
    log::Debug("Status posting OK");
  }
  if (s.cycle > 5) {
    // A server that has just failed the report (no answer, a cut or malformed one, 5xx) is not
    // asked again in the same cycle; the fetch stays due. The report may also have started the
    // wait; the fetch comes when it is over.
    if (r.client.pace().failures > 0) {
      log::Debug("Server request deferred");
      CheckTunnel(r, s, false);
      return;
    }
    if (!MayAskServer(r)) {
      CheckTunnel(r, s, false);
      return;
    }
    if (!Fetch(r, s)) return;
    CheckTunnel(r, s, true);
    return;
  }
  CheckTunnel(r, s, false);
}

void Register(Records& r, const LoopState& s) {
  // Without a server address there is nobody to ask; start-up said which setting to fill in.
  if (r.node.Api.empty() || !MayAskServer(r)) return;
  auto added = NodeAddPUT(r.client, r.fixed, r.node);
  if (added.err()) {
    // Cut short by the stop, it is made again at the next start, with the same identity.
    if (!added.err().stopped()) log::Debug("Node registering failed", {{"error", added.err()}});
    return;
  }
  // An answer without an address keeps the one we have; an empty one would cut the node off from
  // the server for good.
  ServerNamed(r, added.value());
  r.node.Status = model::WAITING;
  log::Debug("Node wait approving");
  SaveStateAndShowStatus(r, s);
}

// The current status's work; a step that succeeds moves the node on and goes on with the next
// status's work in the same cycle.
void StatusWork(Records& r, LoopState& s) {
  for (;;) {
    switch (r.node.Status) {
      case model::NEW:
        RefreshUptime(r.node, r.start_time);
        SetStatus(r, s, model::SETUPPED);
        continue;
      case model::SETUPPED:
        Register(r, s);
        if (r.node.Status != model::WAITING) return;
        continue;
      case model::WAITING:
        Waiting(r, s);
        return;
      case model::APPROVED:
        if (auto err = NetworkSetup(r)) {
          if (err.stopped()) return;
          s.tunnel = notify::View::Tunnel::Down;
          log::Error("Network check failed", {{"error", err}});
          return;
        }
        s.tunnel = notify::View::Tunnel::Ok;
        SetStatus(r, s, model::CONNECTED);
        log::Debug("Node connected");
        continue;
      case model::CONNECTED:
        HostnameReport(r.node);
        SetStatus(r, s, model::CONFIGURED);
        log::Debug("Node configured");
        continue;
      case model::CONFIGURED:
        SetStatus(r, s, model::ACTIVATED);
        log::Debug("Node activated");
        continue;
      case model::ACTIVATED:
        Supervise(r, s);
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
bool Cycle(Records& r, LoopState& s, Programs& programs) {
  std::lock_guard<std::mutex> lock(r.lock);
  if (TakeStopRequest()) {
    // The signal task ends right after putting the request; its last record comes first.
    r.signal_task.Collect();
    notify::Stopping();
    log::Info("Exiting main loop");
    SaveState(r);
    r.last_report.Keep(r.files, r.fixed, r.last_report.served(), true, std::chrono::steady_clock::now());
    return false;
  }
  // What device programs left running and has ended since.
  (void)programs.ReapEnded();
  log::Debug("Main running", {{"cicle", s.cycle},
                              log::Duration("uptime_agent", r.node.Uptime.Agent),
                              log::Duration("uptime_system", r.node.Uptime.System)});
  RefreshUptime(r.node, r.start_time);
  LeaveSilentServer(r);
  StatusWork(r, s);
  r.last_report.Keep(r.files, r.fixed, r.last_report.served(), false, std::chrono::steady_clock::now());
  ++s.cycle;
  log::Debug("Cicle finished");
  notify::Status(BuildStatusView(r, s));
  return true;
}

// A random share of `range`, from the secure source: devices started in the same second draw
// different numbers, whatever their clocks say.
std::chrono::milliseconds Share(std::chrono::milliseconds range, double unit) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(range.count()) * unit));
}

// cycle_start: when the cycle just finished began; waited_until: the pace's wait at that moment.
std::chrono::milliseconds Pause(const Records& r, http::Clock::time_point cycle_start,
                                http::Clock::time_point waited_until) {
  const double spread = 2 * r.fixed.pause_jitter * common::RandomUnit() - r.fixed.pause_jitter;
  const auto pause = r.fixed.cycle_pause + Share(r.fixed.cycle_pause, spread);
  // A wait for the server that ends within this pause ends it: the node is back as soon as the
  // server is given the chance, not up to a pause later. A cycle that began just before the wait
  // ended, and so deferred its requests, is followed by the next at once.
  const auto next = r.client.pace().next;
  const auto now = http::Clock::now();
  if (waited_until > cycle_start && waited_until <= now && next == waited_until)
    return std::chrono::milliseconds(0);
  if (next > now && next - now < pause) return std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return pause;
}

}  // namespace

notify::View StatusView(const Records& r) {
  notify::View v;
  v.status = r.node.Status;
  v.uuid = r.node.UUID;
  v.server = r.node.Api;
  v.config_path = r.config_path;
  const http::Pace::Snapshot pace = r.client.pace();
  // Until this run's first report, the last one an earlier run kept.
  v.last_report = r.last_report.shown();
  v.server_failure = r.client.LastFailure().cause;
  v.reload_refused = r.reload_refused;
  const auto now = http::Clock::now();
  if (pace.next > now) {
    v.retrying_at = common::RealtimeNanos() / 1000000000 +
                    std::chrono::duration_cast<std::chrono::seconds>(pace.next - now).count();
  }
  return v;
}

void Run(Records& r, Programs& programs) {
  LoopState s;
  WatchServer(r);
  // Devices that start together begin their cycles spread over one pause, not in one second.
  // A stop meanwhile is taken by the first cycle's check, which writes the state as ever.
  (void)WaitForStopRequest(Share(r.fixed.start_spread, common::RandomUnit()));
  // The pause is outside the lock so that a hangup re-read can run meanwhile. A stop request
  // ends the pause at once (a stop must not wait out the pause on every restart and upgrade), and
  // the cycle's work that waits on something outside (a program, the server, the tunnel, the
  // service manager) ends at once too, changing nothing; the request is taken at the next
  // cycle's check.
  for (;;) {
    const auto started = http::Clock::now();
    const auto waited_until = r.client.pace().next;
    if (!Cycle(r, s, programs)) break;
    // Only a finished cycle feeds the watchdog: a cycle that hangs gets the agent restarted.
    notify::Watchdog();
    (void)WaitForStopRequest(Pause(r, started, waited_until));
  }
}

}  // namespace agent
