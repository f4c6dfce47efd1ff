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

// The data directory exists and is a directory: "stat <dir>: <reason>" or "<dir>: not a
// directory" otherwise. The agent never makes it: without it there is no identity to keep, and a
// start would make a new node every time.
[[nodiscard]] common::Error DataDirectoryCheck(const ConfigAgent& cfg);

std::string NodeLockPath(const ConfigAgent& cfg);

// Takes the node lock in cfg's data directory into `lock`. When the lock file is new, a node
// that an older version set up (a state file or a UUID there, no list yet) first gets the list
// of what that version made, and the lock file is listed before it is made.
LockAttempt TakeNodeLock(const ConfigAgent& cfg, const Constants& fixed, NodeLock& lock);

// The plain text for a lock that another process holds: "pid N holds <path>", or "<path> is held"
// when the holder cannot be told.
std::string LockHolderText(const LockAttempt& attempt, const std::string& path);

// After a hangup re-read: a data directory moved by the configuration takes the lock with it,
// once the new place can be locked; otherwise the lock stays where it is (WARN, or ERROR when
// another agent holds the new place). A reload never ends the agent for it.
void FollowNodeLock(Records& r);

}  // namespace agent
