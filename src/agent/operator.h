#pragma once
// The operator's commands beside the agent itself: --check-config and --set-server.
#include <sys/types.h>

#include <string>

#include "config/config.h"
#include "config/constants.h"

namespace agent {

// --check-config: runs every check of a start that can refuse it (StartRefusal: the file, the
// data directory, the node lock) and prints the start's line when one does. Creates and writes
// nothing. The node lock counts as held only by another agent than the one a reload of this file
// is for (IsAgentReloaded). Returns the exit status, 0 or 1.
int CheckConfig(const std::string& path);

// Whether `holder`, the process holding the node lock, is the agent that a reload with
// `config_path` is for. Under systemd the reload command gets the unit's main process in
// $MAINPID (`main_pid`, empty when unset), and that alone decides. Run by hand, without it: an
// agent whose command line ends in this same configuration file (the same file, however named).
bool IsAgentReloaded(pid_t holder, const std::string& config_path, const std::string& main_pid);

// --set-server: points a registered node at `address` (host or host:port) with its agent
// stopped. Under the node lock, replaces the state file's api (the agent's own form, 0600) and
// <data>/answered-server (the address and a line feed, 0600), each atomically; prints what it
// did. An unregistered node uses agent.ini's [api] api, and nothing is changed. Returns the exit
// status, 0 or 1.
int SetServer(const std::string& address, const std::string& config_path, const Constants& fixed);

}  // namespace agent
