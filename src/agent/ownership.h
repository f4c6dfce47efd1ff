#pragma once
// The node's data directory as the agent holds it: who may change it, and the node lock (one
// agent per node), which the node's files follow from one directory to another.
#include <string>

#include "agent/records.h"
#include "common/error.h"
#include "config/config.h"
#include "files/node_lock.h"

namespace agent {

// The data directory exists, is a directory, and no user but root and the agent's own can change
// what it holds (CheckOnlyOwnerWrites): "stat <dir>: <reason>", "<dir>: not a directory" or which
// directory others can write, otherwise. The agent never makes it: without it there is no
// identity to keep, and a start would make a new node every time. One that another user can
// write would let that user choose the node's identity and what a purge deletes.
[[nodiscard]] common::Error DataDirectoryCheck(const ConfigAgent& cfg);

// The plain text for a lock that another process holds: "pid N holds <path>", or "<path> is held"
// when the holder cannot be told.
std::string LockHolderText(const LockAttempt& attempt, const std::string& path);

// For a hangup re-read that would take `next`, before it does: the node's files follow it
// (NodeFiles::Follow), a data directory it moves only with that directory's lock. When another
// agent holds the new place, returns the start's line for it ("Agent already running: ...") and
// everything stays where it is; when the new place cannot be locked at all (a read-only file
// system), the lock stays too (WARN "Agent lock not moved") and the re-read goes on, as a start
// would run without it. Empty when nothing refuses.
std::string FollowNodeLock(Records& r, const ConfigAgent& next);

}  // namespace agent
