#pragma once
// The node record's state file and its uptimes.
#include <chrono>

#include "files/node_files.h"
#include "model/node.h"

namespace agent {

// Replaces the node's state file by the indented JSON of node, atomically (temporary file, fsync,
// rename, directory fsync). Failures are logged here: ERROR "Can't dump state".
void StateDump(const NodeFiles& files, const model::Node& node);
// Merges the state file, when there is one, into node. A file whose status no version writes is
// taken as damaged: nothing of it is taken, and WARN "State file refused" says so.
void StateLoad(const NodeFiles& files, model::Node& node);
// Sets node.Uptime from the agent's start and the system's uptime.
void RefreshUptime(model::Node& node, std::chrono::steady_clock::time_point start);
model::Duration UptimeAgent(std::chrono::steady_clock::time_point start);
model::Duration UptimeSystem();

}  // namespace agent
