#pragma once
// The main loop and the node's state machine.
#include "agent/records.h"

namespace agent {

// Runs a cycle, sleeps, and again, until a stop request; then writes the state file and returns.
void Run(Records& r);

}  // namespace agent
