#pragma once
// The operator's commands beside the agent itself: --check-config and --set-server.
#include <string>

#include "config/config.h"
#include "config/constants.h"

namespace agent {

// The plain start-up line for a configuration file that cannot be taken (without the stamp).
std::string ConfigProblemText(const std::string& path, const ConfigError& failed);

// --check-config: reads the file exactly as a start does and prints the start's message when it
// cannot be taken. Creates and writes nothing. Returns the exit status, 0 or 1.
int CheckConfig(const std::string& path);

// --set-server: points a registered node at `address` (host or host:port) with its agent
// stopped. Under the node lock, replaces the state file's api (the agent's own form, 0600) and
// <data>/answered-server (the address and a line feed, 0600), each atomically; prints what it
// did. An unregistered node uses agent.ini's [api] api, and nothing is changed. Returns the exit
// status, 0 or 1.
int SetServer(const std::string& address, const std::string& config_path, const Constants& fixed);

}  // namespace agent
