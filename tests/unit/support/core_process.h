#pragma once
// Running code or the agent binary in a child process, with its output and exit status.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/local_fs.h"

namespace coretest {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs fn in a forked child whose standard output and error are captured; the child ends with
// status 0 if fn returns.
ChildResult RunInChild(const std::function<void()>& fn);

// Runs the program with the arguments (argv[0] is the program itself) to its end.
ChildResult RunProgram(const std::vector<std::string>& argv);

// Starts the program, reads its standard output until the first line feed (or end of output or
// a 60 s guard), then kills it. Returns that first line, without the line feed.
std::string FirstLineThenKill(const std::vector<std::string>& argv);

// True when s starts with the shape, where '#' stands for any decimal digit.
bool StartsWithShape(std::string_view s, std::string_view shape);
// Length of a log line's "time=..." field with its zone (Z or +hh:mm), 0 when it is not one.
size_t LogTimeLength(std::string_view line);

using TempDir = testsupport::TempDir;

}  // namespace coretest
