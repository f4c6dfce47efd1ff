#pragma once
// Every check that can keep the agent from starting, in one place. A start runs them, and so does
// --check-config, so that the check passes exactly the files a start takes; the hangup re-read
// runs those that apply to a running agent, so that a reload never takes what the next start
// would refuse.
#include <functional>
#include <string>

#include "agent/records.h"
#include "config/config.h"
#include "files/node_lock.h"

namespace agent {

// The plain start-up line for a configuration file that cannot be taken (without the stamp):
// "Config problem: ..." when it cannot be examined, "Fail to read FILE: ..." otherwise.
std::string ConfigProblemText(const std::string& path, const ConfigError& failed);

// What a start and a check do differently around the same checks.
struct StartSteps {
  // Once the file is read, before the node lock: a start installs its logger here, as taking the
  // lock may log. May be empty.
  std::function<void(const ConfigAgent& cfg)> after_read;
  // The node lock of cfg's data directory: a start takes it, a check only looks at it.
  std::function<LockAttempt(const ConfigAgent& cfg)> lock;
};

// Reads the configuration file into cfg, then checks its data directory (DataDirectoryCheck) and
// the node lock, in this order, and returns the first refusal as the plain line a start prints:
// "Config problem: ...", "Fail to read FILE: ...", "Data directory problem: ..." or "Agent
// already running: ...". Empty when the start goes on. `lock` gets the lock step's outcome
// (kFailed: the start runs without the lock).
std::string StartRefusal(const std::string& config_path, ConfigAgent& cfg, const StartSteps& steps,
                         LockAttempt& lock);

// For a hangup re-read that has read `next` (r.config unchanged so far): the start's checks that
// apply to a running agent, its data directory and the node lock, which moves along when the
// directory changes. Returns the start's line when the re-read must be refused (the agent then
// keeps its configuration and node as they are); empty when it may take `next`.
std::string ReloadRefusal(Records& r, const ConfigAgent& next);

}  // namespace agent
