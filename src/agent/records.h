#pragma once
// The process's records: the configuration, the node record, the fixed values and the HTTPS
// client, owned by one object that main creates and hands down by reference.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "agent/fallback.h"
#include "agent/last_report.h"
#include "agent/signal_task.h"
#include "common/stop.h"
#include "config/config.h"
#include "config/constants.h"
#include "device/stunnel.h"
#include "files/node_files.h"
#include "model/node.h"
#include "server/exchange.h"

namespace agent {

struct Records {
  ConfigAgent config;
  std::string config_path;
  model::Node node;
  Constants fixed;
  // Requested by the signal task when a stop signal comes; whatever the main task is waiting for
  // then (a device program, a server exchange, a ping, the service manager, a pause) ends at once.
  // Before the client, which watches it.
  common::Stop stop;
  // The server calls' client: its connections are reused from one cycle to the next.
  http::Client client{&stop};
  // Which server address requests go to when the one the server named does not answer.
  ServerFallback fallback;
  // Monotonic instant at which start-up preparation began.
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  // Held around every use of config and node that must not interleave with the hangup re-read:
  // the start-up preparation, each cycle of the loop, and the re-read itself.
  std::mutex lock;
  // The tunnel address list last logged as giving the gateway ping no IPv4 source, so that the
  // record comes once for each list and not every cycle.
  std::optional<std::string> ping_source_noted;
  // What this run last wrote to psk.txt, so that a key file the agent may not read (stunnel4's,
  // under a unit without CAP_DAC_OVERRIDE) is not written anew at every check.
  PSKWritten psk_written;
  // The last report the node knows of across restarts, and when this run last kept it.
  LastReport last_report;
  // The node's files and the node lock (one agent per node), held from just after the
  // configuration is read until the process ends. They follow a reload only with its lock.
  NodeFiles files;
  // Why the last hangup re-read was refused (the start's line); empty once one passes.
  std::string reload_refused;
  // Last, so that it is ended before anything it uses goes.
  SignalTask signal_task;
};

}  // namespace agent
