#pragma once
// Runs device programs as `bash -c <line>` and captures their standard output.
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent {

struct CommandResult {
  std::string output;  // standard output, also when the command failed
  common::Error err;   // bash could not start, or a non-zero exit status
};

// Runs `bash -c line` in `dir` (the agent's own directory when empty) and waits for it. Standard
// input is /dev/null; standard error is discarded.
CommandResult RunCommand(const std::string& line, const std::string& dir = "");

// Quotes s for the shell so that the program receives exactly s as one argument.
std::string ShellQuote(std::string_view s);

}  // namespace agent
