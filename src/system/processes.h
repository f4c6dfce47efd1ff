#pragma once
// The process table as /proc shows it, and ending a set of processes wherever it went: a child
// that called setsid, or a job that bash put into a group of its own (set -m), leaves the
// program's process group and session, but not its line of parents as /proc shows it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent {

// One process as /proc/PID/stat shows it. With its start time the number names one process: a
// number taken again later comes with a later start.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = 0;
  unsigned long long start = 0;  // ticks after boot
  // Ended, and only its parent's record of it is left (a zombie).
  bool ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessEntry> ReadProcess(pid_t pid);
// Every process there is now; empty when /proc cannot be read.
std::vector<ProcessEntry> ProcessTable();
// root's descendants in the table by their parent links; root first when with_root.
std::vector<ProcessEntry> Below(const std::vector<ProcessEntry>& table, pid_t root, bool with_root);
// Whether the environment the process was started with (its last exec) holds exactly `entry`
// ("NAME=value"). False for a process that has ended or whose environment cannot be read.
bool EnvironmentHolds(pid_t pid, std::string_view entry);

// Picks the processes to end from a fresh table. It is asked again and again while they are
// held, so that what they start meanwhile is picked too.
using ProcessChoice = std::function<std::vector<ProcessEntry>(const std::vector<ProcessEntry>&)>;

// Sends TERM to every process chosen (and CONT, so that a stopped one takes it), then waits up
// to `grace` for them to end. Returns how many were sent TERM.
size_t TerminateChosen(const ProcessChoice& choose, std::chrono::milliseconds grace);

// Ends every process chosen. They are held still first (SIGSTOP), so that nothing among them can
// start more or slip away by its parent's exit while they are being found, then killed; the call
// returns once they have ended (or a short limit passed). Those that ended as children of this
// process are reaped, except `unreaped`, which its caller collects. Returns how many were killed.
size_t KillChosen(const ProcessChoice& choose, pid_t unreaped = 0);

// Ends root and every process below it (KillChosen); root is left for its parent to collect.
void KillProcessTree(pid_t root);

// Makes the calling process the subreaper of everything it starts: a descendant whose parent
// ends is handed to it rather than to init, and so stays below it. For the agent's main only;
// a test process keeps the children of its programs' children out of its own.
[[nodiscard]] common::Error BecomeSubreaper();

}  // namespace agent
