#pragma once
// The main loop and the node's state machine.

namespace agent {

// Runs a cycle, sleeps, and again, until a stop request; then writes the state file and returns.
void Run();

}  // namespace agent
