#pragma once
// One agent per node: an exclusive flock on a file in the data directory, held for the life of
// the process. The kernel drops it when the holder dies, so a crash or a kill -9 never leaves a
// stale lock behind.
#include <sys/types.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "common/fs.h"

namespace agent {

struct LockAttempt {
  enum class Outcome { kHeld, kBusy, kFailed };
  Outcome outcome = Outcome::kFailed;
  // kBusy: the process that holds the lock; 0 when it cannot be told.
  pid_t holder = 0;
  // kFailed: why the lock could not be taken.
  common::Error err;
};

class NodeLock {
 public:
  // Takes the lock on path without waiting. A missing file is made (0600) after before_create
  // has run, so that whoever keeps the list of the agent's files hears of it first. The holder
  // writes its pid into the file for whoever finds it taken. The descriptor is close-on-exec:
  // no program the agent runs inherits the lock. A file on a read-only file system still locks
  // (its pid then stays the one written before).
  LockAttempt Take(const std::string& path, const std::function<void()>& before_create = {});
  // Whether Take would find the lock held, without making or writing anything: kBusy with the
  // holder when another process holds it; kHeld when it is free (a missing file included), the
  // lock not kept; kFailed when the file cannot be looked at (Take would fail too). Free is told
  // by taking a shared lock for a moment, so a Take in that very moment finds it busy.
  static LockAttempt Look(const std::string& path);
  bool held() const { return fd_.valid(); }
  // The file held; empty when none is.
  const std::string& path() const { return path_; }

 private:
  common::ScopedFd fd_;
  std::string path_;
};

}  // namespace agent
