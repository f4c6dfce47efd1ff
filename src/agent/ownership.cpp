#include "agent/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "log/log.h"
#include "system/dir_safety.h"
#include "system/files.h"
#include "system/manifest.h"

namespace agent {
namespace {

// An empty setting puts the files at the root ("/state.json"), and so the lock.
std::string DataDir(const ConfigAgent& cfg) { return cfg.Paths.Data.empty() ? "/" : cfg.Paths.Data; }

// Everything a version without the list made. Its own key pair and one the operator placed
// cannot be told apart any more, so the keys are listed too.
std::vector<std::string> MadeBeforeTheList(const ConfigAgent& cfg, const Constants& fixed) {
  return {JoinPath(cfg.Paths.Data, "uuid"),
          JoinPath(cfg.Paths.Data, "token"),
          JoinPath(cfg.Paths.Data, "state.json"),
          JoinPath(cfg.Paths.Data, "uuid.png"),
          JoinPath(cfg.Paths.WG, "privatekey"),
          JoinPath(cfg.Paths.WG, "publickey"),
          JoinPath(cfg.Paths.WG, "meridane.conf"),
          JoinPath(cfg.Paths.Stunnel, "psk.txt"),
          JoinPath(cfg.Paths.Stunnel, "stunnel.conf"),
          JoinPath(fixed.player_dir, "vistrel.ini")};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void SeedListOnce(const ConfigAgent& cfg, const Constants& fixed) {
  const std::string& data = cfg.Paths.Data;
  if (Exists(JoinPath(data, kManifestName))) return;
  if (!Exists(JoinPath(data, "state.json")) && !Exists(JoinPath(data, "uuid"))) return;
  std::vector<std::string> found;
  for (const std::string& path : MadeBeforeTheList(cfg, fixed))
    if (Exists(path)) found.push_back(path);
  if (auto err = NoteAllCreated(data, found)) {
    log::Warn("Created-files list not updated", {{"file", JoinPath(data, kManifestName)}, {"error", err}});
    return;
  }
  log::Info("Created-files list begun",
            {{"file", JoinPath(data, kManifestName)}, {"files", int64_t(found.size())}});
}

}  // namespace

common::Error DataDirectoryCheck(const ConfigAgent& cfg) {
  const std::string dir = DataDir(cfg);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return common::ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return common::Error(dir + ": not a directory");
  const uid_t self = ::geteuid();
  if (auto err = CheckOnlyOwnerWrites(dir, self)) {
    const std::string owners = self == 0 ? "root" : "root or uid " + std::to_string(self);
    return common::Error(err.message() + "; the data directory and every directory above it must belong to " +
                         owners + " and be writable by no other user");
  }
  return common::Error();
}

std::string NodeLockPath(const ConfigAgent& cfg) { return JoinPath(cfg.Paths.Data, kNodeLockName); }

LockAttempt TakeNodeLock(const ConfigAgent& cfg, const Constants& fixed, NodeLock& lock) {
  const std::string path = NodeLockPath(cfg);
  return lock.Take(path, [&] {
    SeedListOnce(cfg, fixed);
    NoteMade(cfg.Paths.Data, path);
  });
}

std::string LockHolderText(const LockAttempt& attempt, const std::string& path) {
  if (attempt.holder > 0) return "pid " + std::to_string(attempt.holder) + " holds " + path;
  return path + " is held";
}

std::string FollowNodeLock(Records& r, const ConfigAgent& next) {
  const std::string path = NodeLockPath(next);
  if (r.node_lock.held() && r.node_lock.path() == path) return "";
  NodeLock moved;
  const LockAttempt got = TakeNodeLock(next, r.fixed, moved);
  switch (got.outcome) {
    case LockAttempt::Outcome::kHeld:
      log::Info("Agent lock moved", {{"file", path}, {"from", r.node_lock.path()}});
      // The new lock is held before the old one goes.
      r.node_lock = std::move(moved);
      return "";
    case LockAttempt::Outcome::kBusy:
      return "Agent already running: " + LockHolderText(got, path);
    case LockAttempt::Outcome::kFailed:
      log::Warn("Agent lock not moved", {{"file", path}, {"error", got.err}});
      return "";
  }
  return "";
}

}  // namespace agent
