#pragma once
// Process groups the tests start through the programs' owner: who in them is still alive, and
// ending one that a test leaves running on purpose.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Processes of a group that have not ended (a zombie has: only its parent's record of it is left).
std::vector<pid_t> LiveMembers(pid_t group);
// Waits, up to a generous limit, until the group has no live process left.
bool GroupGone(pid_t group);
// A process number written to a file by a program under test; 0 when there is none.
pid_t ReadPid(const std::string& path);

// A hang test needs the program under test to reach its hang (it says so, writing its process
// number) before the time limit kills it, and a loaded machine or an emulator can delay that past
// any fixed limit. Runs attempt(limit) with `first`, then twice that and so on up to `most`,
// until attempt says the program got there; returns the limit of the last attempt, whose results
// the test then checks.
std::chrono::milliseconds GrowLimitUntil(std::chrono::milliseconds first, std::chrono::milliseconds most,
                                         const std::function<bool(std::chrono::milliseconds)>& attempt);

// Kills a group left running on purpose when it goes out of scope.
struct GroupReaper {
  pid_t group = 0;
  GroupReaper() = default;
  explicit GroupReaper(pid_t g) : group(g) {}
  ~GroupReaper() {
    if (group > 0) ::kill(-group, SIGKILL);
  }
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;
};

}  // namespace testsupport
