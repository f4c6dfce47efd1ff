#pragma once
// Entry, start-up preparation and the signal task.
#include <mutex>

#include "agent/channel.h"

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

// Received signals (interrupt, terminate, hangup) and the stop request; one slot each.
extern OneSlot<int>& signalsChan;
extern OneSlot<bool>& done;

// Hands a received signal to the signal task without waiting, as the receiving thread does.
// A signal that finds the slot full is dropped, except that a stop signal takes the place of
// a waiting hangup. False when the signal was dropped.
bool DeliverSignal(int signo);

// Whether the signal task is running (it ends after the first stop signal).
bool SignalTaskRunning();

}  // namespace agent
