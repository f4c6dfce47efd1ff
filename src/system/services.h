#pragma once
// Restarting system services through the service manager's private D-Bus socket.
#include <string>

#include "common/error.h"
#include "common/stop.h"
#include "config/constants.h"

namespace agent {

// Restarts name + ".service" with job mode "replace"; returns once the job is queued. A stop
// request ends the wait for the manager at once, with a stopped() error: the restart may or may
// not have been queued.
common::Error ServiceRestart(const Constants& fixed, const std::string& name,
                             const common::Stop* stop = nullptr);

}  // namespace agent
