#pragma once
// Ending a device program with everything it started, wherever that went: a child that called
// setsid, or a job that bash put into a group of its own (set -m), leaves the program's process
// group and session, but not its line of parents as /proc shows it.
#include <sys/types.h>

#include "common/error.h"

namespace agent {

// Ends root (unless without_root) and every process below it. The whole tree is held still
// first (SIGSTOP), so that nothing in it can start more or slip away by its parent's exit while
// it is being found, then killed; the call returns once they have ended (or a short limit
// passed). Those that ended as children of this process are reaped, except root, which is left
// for its parent to collect.
void KillProcessTree(pid_t root, bool without_root = false);

// Makes the calling process the subreaper of everything it starts: a descendant whose parent
// ends is handed to it rather than to init, and so stays below it. For the agent's main only;
// a test process keeps the children of its programs' children out of its own.
[[nodiscard]] common::Error BecomeSubreaper();

// Ends every process below the calling one and reaps them: the agent's last act.
void KillDescendants();

// In a subreaper, reaps the children that have ended: programs left in the background by a
// device program, handed over when it ended. Elsewhere it does nothing, so that no test loses
// the children of its own. Only where no device program runs at the same moment.
void ReapEndedChildren();

}  // namespace agent
