// Start-up preparation and the signal task.
#include "agent/startup.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/loop.h"
#include "agent/network.h"
#include "agent/notify.h"
#include "agent/ownership.h"
#include "agent/start_checks.h"
#include "agent/state.h"
#include "common/clock.h"
#include "config/config.h"
#include "config/constants.h"
#include "device/identity.h"
#include "device/screen.h"
#include "device/wireguard.h"
#include "log/log.h"
#include "model/node.h"

namespace agent {

// Never destroyed: a detached receiver may still touch them while the process exits.
OneSlot<int>& signalsChan = *new OneSlot<int>;
OneSlot<bool>& done = *new OneSlot<bool>;

namespace {

// Put into signalsChan by SignalTask::End: the task returns without a stop request.
constexpr int kEndTask = 0;

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool IsStop(int signo) { return signo == SIGINT || signo == SIGTERM; }

// Takes the three signals off the process for the rest of its life. After the signal task has
// ended they still arrive here and go into a slot that nothing empties any more.
[[noreturn]] void ReceiveSignals() {
  const sigset_t set = HandledSignals();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) == 0) DeliverSignal(signo);
  }
}

void StartSignalTask(Records& r) {
  // Blocked here, before any thread starts, so that every later thread inherits the mask and
  // only the receiver ever takes these signals.
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static std::once_flag receiver_started;
  std::call_once(receiver_started, [] { std::thread(ReceiveSignals).detach(); });
  // A task of an earlier start may still take a stop; only after it has ended is the request
  // cleared for this start.
  r.signal_task.End();
  r.stop.Reset();
  r.signal_task.Start([&r] { signalsHandler(r); });
}

// How often a re-read that waits for the records looks for a stop meanwhile.
constexpr std::chrono::milliseconds kStopLook{10};

// The cycle holds the records while its work runs, and that work ends early only once the stop
// is requested: a stop that comes while the re-read waits here must not wait behind the cycle.
// False, with the records not taken, when a stop is waiting for this task.
bool TakeRecordsForReRead(std::unique_lock<std::mutex>& lock) {
  while (!lock.try_lock()) {
    if (signalsChan.WaitFor(kStopLook, [](const int& signo) { return IsStop(signo); })) return false;
  }
  return true;
}

// Which server the node talks to. Before registration (NEW, SETUPPED) the configured address is
// the one: the stored one came only from the configuration then, so an operator's fix takes
// effect and nothing the server relies on changes. Once registered the stored one wins: the
// server moves a node by handing over a new address.
void ChooseServer(const Records& r, model::Node& node) {
  const ConfigAgent& cfg = r.config;
  const bool registered = node.Status >= model::WAITING;
  if (!registered) node.Api = cfg.API.API;
  if (node.Api.empty()) {
    log::Info("No server address", {{"file", r.config_path}, {"key", "[api] api"}});
    return;
  }
  log::Info("Server in use", {{"server", node.Api}, {"from", registered ? "state file" : "configuration"}});
  if (registered && !cfg.API.API.empty() && cfg.API.API != node.Api)
    log::Warn("Configured server set aside", {{"server", node.Api}, {"configured", cfg.API.API}});
}

// The node record from the configuration, the state file and the identity files.
void PrepareRecord(Records& r, Programs& programs) {
  const ConfigAgent& cfg = r.config;
  const NodeFiles& files = r.files;
  model::Node& node = r.node;
  node.Api = cfg.API.API;
  node.Screen.Version = cfg.API.Version;
  node.Screen.Api = cfg.API.Media;
  node.Status = model::NEW;
  StateLoad(files, node);
  log::Debug("State loaded", {{"status", model::StatusToString(node.Status)}});
  ChooseServer(r, node);
  // Before registration the configured address is the operator's choice, never left.
  r.fallback.Begin(node.Api, AnsweredServerLoad(files), node.Status < model::WAITING,
                   std::chrono::steady_clock::now());
  r.client.SetTrust(cfg.API.CA);
  // These follow the configuration whatever the state file says.
  node.Type = cfg.Global.Type;
  node.Version = kAgentVersion;
  node.Stunnel.Config = cfg.Paths.Stunnel;
  // Each step logs its own failure, and a node without a host name, UUID, token or keys still
  // starts: the loop and the next start try again.
  (void)HostnameLoad(node);
  if (common::Error not_loaded = UUIDLoad(files, node)) {
    // No usable UUID file: the state file's UUID is kept, else the flag says whether to load or
    // to make one.
    (void)UUIDSet(files, node);
  }
  if (common::Error first_attempt = TokenSet(files, node)) {
    // A second attempt after a failed first; its own result is not looked at.
    (void)TokenSet(files, node);
  }
  (void)WGKeysLoadOrGenerate(files, r.fixed, node, programs);
  if (node.Status >= model::APPROVED) {
    log::Debug("Node configured, ID not showed");
  } else if (auto err = IDShow(files, r.fixed, node, programs); err && !err.stopped()) {
    log::Error("ID showing error", {{"error", err}});
  }
  RefreshUptime(node, r.start_time);
}

}  // namespace

void ReRead(Records& r) {
  log::Info("Re-read configs");
  std::unique_lock<std::mutex> lock(r.lock, std::defer_lock);
  // Given up for a stop, which the task takes next: re-reading is pointless once the agent goes.
  if (!TakeRecordsForReRead(lock)) return;
  // Under the lock, so that it cannot come before the start-up's READY.
  notify::Reloading();
  // Read beside the configuration in force, which stays until the new one has passed the checks.
  ConfigAgent next = r.config;
  if (ConfigError failed = ReadConfig(r.config_path, next)) {
    log::Error("Reading config failed", {{"path", r.config_path}, {"error", failed.err}});
    // The main task goes on meanwhile: leave at once, without running destructors under its
    // feet. Nothing is buffered; every report is a direct write.
    std::_Exit(1);
  }
  // What the next start would refuse is not taken now either: the agent goes on as it was, with
  // its configuration, its lock and its node, and the status text keeps the reason until a
  // reload passes. Past this point the node's files are next's, and only with its lock: what
  // follows reads nothing of a node another agent holds.
  if (std::string refused = ReloadRefusal(r, next); !refused.empty()) {
    log::Error("Reload refused", {{"path", r.config_path}, {"error", refused}});
    r.reload_refused = std::move(refused);
    notify::Reloaded();
    return;
  }
  r.config = std::move(next);
  r.reload_refused.clear();
  StateLoad(r.files, r.node);
  ChooseServer(r, r.node);
  // A re-read that finds what this run knows keeps requests where they go, a fallback included.
  r.node.Api = r.fallback.Resume(r.node.Api, AnsweredServerLoad(r.files), r.node.Status < model::WAITING,
                                 std::chrono::steady_clock::now());
  r.client.SetTrust(r.config.API.CA);
  // The loop shows the status text at the end of its next cycle.
  notify::Reloaded();
}

bool DeliverSignal(int signo) {
  if (signalsChan.TryPut(signo)) return true;
  // A hangup still waiting is pointless once the agent stops; a stop must not be lost to it.
  return IsStop(signo) && signalsChan.ReplaceIf([](const int& held) { return held == SIGHUP; }, signo);
}

void Prepare(Records& r, Programs& programs) {
  r.start_time = std::chrono::steady_clock::now();
  StartSignalTask(r);
  std::lock_guard<std::mutex> lock(r.lock);
  PrepareRecord(r, programs);
  TunnelFilesFollowIdentity(r.files, r.node, r.psk_written);
  r.last_report.Load(r.files, common::RealtimeNanos() / 1000000000);
  notify::Ready(StatusView(r));
}

void signalsHandler(Records& r) {
  for (;;) {
    const int signo = signalsChan.Take();
    if (signo == kEndTask) return;
    log::Info("Signal received", {{"signal", log::SignalName(signo)}});
    if (IsStop(signo)) {
      // First what the main task waits on now, then the request its loop takes.
      r.stop.Request();
      done.TryPut(true);
      log::Info("Exiting singnal handler");
      return;
    }
    if (signo == SIGHUP) ReRead(r);
  }
}

bool TakeStopRequest() { return done.TryTake().has_value(); }

bool WaitForStopRequest(std::chrono::milliseconds limit) { return done.WaitFor(limit); }

void SignalTask::Start(std::function<void()> body) {
  End();
  signalsChan.Clear();
  done.Clear();
  thread_ = std::thread(std::move(body));
}

void SignalTask::Collect() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SignalTask::End() {
  if (!thread_.joinable()) return;
  // A waiting stop ends the task by itself; a waiting hangup is given up, as the agent goes.
  if (!signalsChan.TryPut(kEndTask))
    (void)signalsChan.ReplaceIf([](const int& held) { return held == SIGHUP; }, kEndTask);
  Collect();
}

}  // namespace agent
