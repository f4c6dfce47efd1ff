/*
 * Finds the live processes of a group by scanning /proc, and builds a polling wait on that scan.
 * Each scan is a snapshot, so processes may come and go while it runs.
 */
#include "support/process_group.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/local_fs.h"

namespace testsupport {

std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold anything; the fields after it are state, parent, group.
    const auto close = stat.rfind(')');
    // A process that ended after the directory was listed leaves nothing to read, and is skipped
    // here.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool GroupGone(pid_t group) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The group is looked at before the clock, so one already empty returns true without sleeping.
  while (!LiveMembers(group).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t ReadPid(const std::string& path) {
  const std::string text = ReadAll(path);
  // A shell creates the file before writing to it, so it can be found empty; that counts as no
  // number yet, where stol would throw.
  if (text == "<missing>" || text.find_first_of("0123456789") == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(text));
}

std::chrono::milliseconds GrowLimitUntil(std::chrono::milliseconds first, std::chrono::milliseconds most,
                                         const std::function<bool(std::chrono::milliseconds)>& attempt) {
  // attempt runs at least once, even when first is not below most. From 2 s with most at 16 s, the
  // tries are 2, 4, 8 and 16 s.
  auto limit = first;
  while (!attempt(limit) && limit < most) limit *= 2;
  return limit;
}

}  // namespace testsupport
