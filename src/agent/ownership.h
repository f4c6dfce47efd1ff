#pragma once
// The node's data directory as the agent holds it: one agent per node (the node lock), and the
// list of files the agent made, seeded once on a node that an older version set up.
#include <string>

#include "agent/records.h"
#include "common/error.h"
#include "config/config.h"
#include "config/constants.h"
#include "system/node_lock.h"

namespace agent {

// The data directory exists, is a directory, and no user but root and the agent's own can change
// what it holds (CheckOnlyOwnerWrites): "stat <dir>: <reason>", "<dir>: not a directory" or which
// directory others can write, otherwise. The agent never makes it: without it there is no
// identity to keep, and a start would make a new node every time. One that another user can
// write would let that user choose the node's identity and what a purge deletes.
[[nodiscard]] common::Error DataDirectoryCheck(const ConfigAgent& cfg);

std::string NodeLockPath(const ConfigAgent& cfg);

// Takes the node lock in cfg's data directory into `lock`. When the lock file is new, a node
// that an older version set up (a state file or a UUID there, no list yet) first gets the list
// of what that version made, and the lock file is listed before it is made.
LockAttempt TakeNodeLock(const ConfigAgent& cfg, const Constants& fixed, NodeLock& lock);

// The plain text for a lock that another process holds: "pid N holds <path>", or "<path> is held"
// when the holder cannot be told.
std::string LockHolderText(const LockAttempt& attempt, const std::string& path);

// For a hangup re-read that would take `next`, before it does: a data directory moved by the
// configuration takes the lock with it once the new place can be locked. When another agent holds
// the new place, returns the start's line for it ("Agent already running: ...") and the lock
// stays where it is; when the new place cannot be locked at all (a read-only file system), the
// lock stays too (WARN "Agent lock not moved") and the re-read goes on, as a start would run
// without it. Empty when nothing refuses.
std::string FollowNodeLock(Records& r, const ConfigAgent& next);

}  // namespace agent
