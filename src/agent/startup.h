#pragma once
// Entry, start-up preparation and the signal task.
#include <mutex>

namespace agent {

// The whole process: argument check, configuration, logger, Prepare, Run. Returns the exit status.
int Main(int argc, char** argv);

// Start-up preparation; starts the signal task.
void Prepare();
// Body of the signal task.
void signalsHandler();

// Held around every use of Config and NodeState that must not interleave with the hangup
// re-read: Prepare, each cycle of Run, and the re-read itself.
std::mutex& StateLock();

// True once a stop request was put into `done`; takes it without waiting.
bool TakeStopRequest();

}  // namespace agent
