#pragma once
// Entry, start-up preparation and the signal task.
#include <chrono>

#include "agent/channel.h"
#include "agent/records.h"
#include "system/programs.h"

namespace agent {

// The whole process on the records main made: argument check, configuration, logger, Prepare,
// Run. Returns the exit status.
int Main(int argc, char** argv, Records& r);

// Start-up preparation; starts the signal task. The screen programs and wg run through `programs`.
void Prepare(Records& r, Programs& programs);
// Body of the signal task.
void signalsHandler(Records& r);
// The hangup re-read the signal task runs: the configuration file read again and, once it passes
// the start's checks that apply to a running agent (ReloadRefusal), taken with the state file.
// One that cannot be read or parsed ends the process with status 1; one that the checks refuse
// is not taken (ERROR "Reload refused", and r.reload_refused keeps the reason until a re-read
// passes).
void ReRead(Records& r);

// True once a stop request was put into `done`; takes it without waiting.
bool TakeStopRequest();
// Waits up to `limit` for a stop request without taking it; true when one is there.
bool WaitForStopRequest(std::chrono::milliseconds limit);

// Received signals (interrupt, terminate, hangup) and the stop request; one slot each.
extern OneSlot<int>& signalsChan;
extern OneSlot<bool>& done;

// Hands a received signal to the signal task without waiting, as the receiving thread does.
// A signal that finds the slot full is dropped, except that a stop signal takes the place of
// a waiting hangup. False when the signal was dropped.
bool DeliverSignal(int signo);

}  // namespace agent
