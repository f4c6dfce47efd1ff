#pragma once
// Starts tools/test-service-manager on a socket in a temporary directory for one test.
// Create it on the test's main thread: it is killed when the thread that started it ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace supervision_test {

// The call limit for a manager that answers: reached only when something hangs, so long enough
// for an emulated manager on a loaded machine.
inline constexpr std::chrono::milliseconds kAnswerLimit{30000};

struct ManagerOptions {
  std::vector<std::string> units;
  std::vector<std::string> refuse;
  bool silent = false;
  bool fail_list = false;
  std::string job_name;

  explicit ManagerOptions(std::vector<std::string> loaded = {}) : units(std::move(loaded)) {}
  ManagerOptions& Refuse(const std::string& unit) {
    refuse.push_back(unit);
    return *this;
  }
  ManagerOptions& Silent() {
    silent = true;
    return *this;
  }
  ManagerOptions& FailList() {
    fail_list = true;
    return *this;
  }
  ManagerOptions& JobName(const std::string& name) {
    job_name = name;
    return *this;
  }
};

// One line of the manager's call log.
struct ManagerCall {
  int64_t millis = 0;  // CLOCK_MONOTONIC, the clock of std::chrono::steady_clock
  std::string text;    // e.g. "RestartUnit vistrel.service replace -> /org/freedesktop/systemd1/job/1"
};

class TestServiceManager {
 public:
  explicit TestServiceManager(const ManagerOptions& opt);
  ~TestServiceManager();
  TestServiceManager(const TestServiceManager&) = delete;
  TestServiceManager& operator=(const TestServiceManager&) = delete;

  // Empty when the manager is up and listening.
  const std::string& error() const { return error_; }
  // "unix:path=<socket>", for Constants::service_manager_address.
  std::string Address() const { return "unix:path=" + dir_ + "/private"; }
  std::vector<ManagerCall> Calls() const;
  // The arguments of each RestartUnit call, e.g. "vistrel.service replace".
  std::vector<std::string> RestartedUnits() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string error_;
};

// Entries in /proc/self/fd.
int OpenFdCount();

// A fresh empty directory under /tmp; removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

}  // namespace supervision_test
