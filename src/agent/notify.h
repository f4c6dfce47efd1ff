#pragma once
// What the service manager is told (sd_notify): readiness, reload, stop, the node's status and
// the watchdog. Without NOTIFY_SOCKET in the environment every call does nothing.
#include "model/node.h"

namespace agent::notify {

// Start-up preparation is done; carries the node's status.
void Ready(model::NodeStatus status);
// The hangup re-read begins; Ready follows once it is done.
void Reloading();
// The stop request has been taken.
void Stopping();
// The node's status, sent only when it differs from the last one sent.
void Status(model::NodeStatus status);
// One per cycle of the main loop, so that a hung cycle is caught.
void Watchdog();

}  // namespace agent::notify
