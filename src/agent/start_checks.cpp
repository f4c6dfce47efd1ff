#include "agent/start_checks.h"

#include "agent/ownership.h"

namespace agent {

std::string ConfigProblemText(const std::string& path, const ConfigError& failed) {
  return failed.kind == ConfigFailure::Examine ? "Config problem: " + failed.err.message()
                                               : "Fail to read " + path + ": " + failed.err.message();
}

std::string StartRefusal(const std::string& config_path, ConfigAgent& cfg, const StartSteps& steps,
                         LockAttempt& lock) {
  if (ConfigError failed = ReadConfig(config_path, cfg)) return ConfigProblemText(config_path, failed);
  if (steps.after_read) steps.after_read(cfg);
  // Without its data directory the agent would make a new node at every start: it waits for the
  // directory instead (the unit restarts it).
  if (auto err = DataDirectoryCheck(cfg)) return "Data directory problem: " + err.message();
  // One agent per node, decided before any file of the node is touched.
  lock = steps.lock(cfg);
  if (lock.outcome == LockAttempt::Outcome::kBusy)
    return "Agent already running: " + LockHolderText(lock, NodeFiles::LockPath(cfg));
  return "";
}

std::string ReloadRefusal(Records& r, const ConfigAgent& next) {
  if (auto err = DataDirectoryCheck(next)) return "Data directory problem: " + err.message();
  return FollowNodeLock(r, next);
}

}  // namespace agent
