// Start-up preparation and the signal task.
#include "agent/startup.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/config.h"
#include "agent/constants.h"
#include "agent/identity.h"
#include "agent/log.h"
#include "agent/notify.h"
#include "agent/screen.h"
#include "agent/state.h"
#include "agent/wireguard.h"
#include "model/node.h"

namespace agent {

// Never destroyed: a detached receiver may still touch them while the process exits.
OneSlot<int>& signalsChan = *new OneSlot<int>;
OneSlot<bool>& done = *new OneSlot<bool>;

namespace {

struct SignalTask {
  std::once_flag receiver_started;
  std::thread handler;
  std::atomic<bool> handler_running{false};
};

SignalTask& Task() {
  static SignalTask* task = new SignalTask;
  return *task;
}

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

void StartSignalTask() {
  signalsChan.Clear();
  done.Clear();
  // Blocked here, before any thread starts, so that every later thread inherits the mask and
  // only the receiver ever takes these signals.
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  SignalTask& task = Task();
  std::call_once(task.receiver_started, [] { std::thread(ReceiveSignals).detach(); });
  if (task.handler_running.load()) return;
  if (task.handler.joinable()) task.handler.join();
  task.handler_running.store(true);
  task.handler = std::thread([] {
    signalsHandler();
    Task().handler_running.store(false);
  });
}

void ReRead() {
  log::Info("Re-read configs");
  std::lock_guard<std::mutex> lock(StateLock());
  // Under the lock, so that it cannot come before the start-up's READY.
  notify::Reloading();
  ReadConfig(false);
  StateLoad();
  notify::Ready(NodeState.Status);
}

// The node record from the configuration, the state file and the identity files.
void PrepareRecord() {
  NodeState.Api = Config.API.API;
  NodeState.Screen.Version = Config.API.Version;
  NodeState.Screen.Api = Config.API.Media;
  NodeState.Status = model::NEW;
  StateLoad();
  log::Debug("State loaded", {{"status", model::StatusToString(NodeState.Status)}});
  // These follow the configuration whatever the state file says.
  NodeState.Type = Config.Global.Type;
  NodeState.Version = kAgentVersion;
  NodeState.Stunnel.Config = Config.Paths.Stunnel;
  HostnameLoad();
  if (UUIDLoad()) UUIDSet();
  if (TokenSet()) TokenSet();
  WGKeysLoad();
  if (NodeState.Status >= model::APPROVED) {
    log::Debug("Node configured, ID not showed");
  } else if (auto err = IDShow()) {
    log::Error("ID showing error", {{"error", err}});
  }
  StateUpdate();
}

}  // namespace

std::mutex& StateLock() {
  // Never destroyed: a failed re-read ends the process while holding it.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool DeliverSignal(int signo) {
  if (signalsChan.TryPut(signo)) return true;
  // A hangup still waiting is pointless once the agent stops; a stop must not be lost to it.
  return IsStop(signo) && signalsChan.ReplaceIf([](const int& held) { return held == SIGHUP; }, signo);
}

void Prepare() {
  StartTime = std::chrono::steady_clock::now();
  StartSignalTask();
  std::lock_guard<std::mutex> lock(StateLock());
  PrepareRecord();
  notify::Ready(NodeState.Status);
}

void signalsHandler() {
  for (;;) {
    const int signo = signalsChan.Take();
    log::Info("Signal received", {{"signal", log::SignalName(signo)}});
    if (IsStop(signo)) {
      done.TryPut(true);
      log::Info("Exiting singnal handler");
      return;
    }
    if (signo == SIGHUP) ReRead();
  }
}

bool SignalTaskRunning() { return Task().handler_running.load(); }

bool TakeStopRequest() {
  if (!done.TryTake()) return false;
  // The signal task ends right after putting the request; collect it.
  SignalTask& task = Task();
  if (task.handler.joinable() && task.handler.get_id() != std::this_thread::get_id()) task.handler.join();
  return true;
}

}  // namespace agent
