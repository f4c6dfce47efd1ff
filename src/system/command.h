#pragma once
// One device program run to its end: `bash -c <line>` in a directory (the agent's own when
// empty), in a process group of its own, with standard input /dev/null, standard error discarded
// and standard output captured. The run returns once bash has ended and what its programs wrote
// before that has been read: a child left in the background may keep running, and holding
// standard output open does not hold the caller. When the time limit passes first, bash and
// everything it started are killed (also what left its group or session: see KillProcessTree) and
// bash reaped; ERROR "Program timed out" names the program. The agent's stop request ends it the
// same way, at once, with an error that is stopped() and one INFO record ("Program ended by the
// stop"); after a stop nothing is started.
//
// Programs (system/programs.h), the owner of the agent's processes, runs them; nothing else does.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent {

struct CommandResult {
  std::string output;  // standard output (its head, at most the cap), also when the command failed
  common::Error err;   // bash could not start, a non-zero exit status, or the time limit passed
};

// What one program may take.
struct CommandLimits {
  std::string program;             // the program's name, for the time-out record (never the line)
  std::chrono::milliseconds time;  // from the start until it is killed with all it started
  size_t output = 0;               // bytes of standard output kept; the rest is read and dropped
};

// Quotes s for the shell so that the program receives exactly s as one argument.
std::string ShellQuote(std::string_view s);

}  // namespace agent
