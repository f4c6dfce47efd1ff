#pragma once
// The process-wide node record and its state file.
#include <chrono>
#include <mutex>

#include "model/node.h"

namespace agent {

extern model::Node NodeState;
// Monotonic instant at which start-up preparation began.
extern std::chrono::steady_clock::time_point StartTime;

// Replaces Config.Paths.Data + "/state.json" by the indented JSON of NodeState, atomically
// (temporary file, fsync, rename, directory fsync). Failures: ERROR "Can't dump state".
void StateDump();
// Merges the state file, when there is one, into NodeState. Logs nothing.
void StateLoad();
// Refreshes NodeState.Uptime; always succeeds.
common::Error StateUpdate();
model::Duration UptimeAgent();
model::Duration UptimeSystem();

}  // namespace agent
