#pragma once
// The main loop and the node's state machine.
#include "agent/notify.h"
#include "agent/records.h"
#include "system/programs.h"

namespace agent {

// Runs a cycle, sleeps, and again, until a stop request; then writes the state file and returns.
// Each cycle reaps what the programs left behind and has ended.
void Run(Records& r, Programs& programs);

// The node as `systemctl status` shows it, from the records alone (the loop adds the tunnel).
notify::View StatusView(const Records& r);

}  // namespace agent
