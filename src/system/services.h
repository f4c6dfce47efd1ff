#pragma once
// Restarting system services through the service manager's private D-Bus socket.
#include <string>

#include "common/error.h"
#include "config/constants.h"

namespace agent {

// Restarts name + ".service" with job mode "replace"; returns once the job is queued.
common::Error ServiceRestart(const Constants& fixed, const std::string& name);

}  // namespace agent
