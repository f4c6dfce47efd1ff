/*
 * Decides whether a data directory may be used, words a lock conflict for the operator, and
 * carries the node lock along when a reload names another directory. Results come back as an error
 * or a text, and empty means go on. Only the lock move changes anything, through the files object
 * in the records.
 */
#include "agent/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "system/dir_safety.h"

namespace agent {
namespace {

// An empty setting puts the files at the root, and so the lock.
std::string DataDir(const ConfigAgent& cfg) { return cfg.Paths.Data.empty() ? "/" : cfg.Paths.Data; }

}  // namespace

common::Error DataDirectoryCheck(const ConfigAgent& cfg) {
  const std::string dir = DataDir(cfg);
  struct stat st {};
  // stat follows symbolic links, so a link that leads to a directory passes the next test too.
  if (::stat(dir.c_str(), &st) != 0) return common::ErrnoError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return common::Error(dir + ": not a directory");
  const uid_t self = ::geteuid();
  if (auto err = CheckOnlyOwnerWrites(dir, self)) {
    // Run as uid 1000 the message says "root or uid 1000"; as uid 0 just "root".
    const std::string owners = self == 0 ? "root" : "root or uid " + std::to_string(self);
    return common::Error(err.message() + "; the data directory and every directory above it must belong to " +
                         owners + " and be writable by no other user");
  }
  return common::Error();
}

std::string LockHolderText(const LockAttempt& attempt, const std::string& path) {
  if (attempt.holder > 0) return "pid " + std::to_string(attempt.holder) + " holds " + path;
  return path + " is held";
}

std::string FollowNodeLock(Records& r, const ConfigAgent& next) {
  const std::string path = NodeFiles::LockPath(next);
  const NodeFiles::Followed got = r.files.Follow(next, r.fixed);
  switch (got.attempt.outcome) {
    case LockAttempt::Outcome::kHeld:
      // Held without a move is the ordinary reload, and logs nothing.
      if (got.moved) log::Info("Agent lock moved", {{"file", path}, {"from", got.from}});
      return "";
    case LockAttempt::Outcome::kBusy:
      return "Agent already running: " + LockHolderText(got.attempt, path);
    case LockAttempt::Outcome::kFailed:
      log::Warn("Agent lock not moved", {{"file", path}, {"error", got.attempt.err}});
      return "";
  }
  return "";
}

}  // namespace agent
