/*
 * Runs a helper program as a child process, with its socket, call log and ready file in one
 * temporary directory, and parses that log into records. The constructor blocks until the ready
 * file appears or startup fails; it reports failure through the error string, which a test should
 * check first. The log is read afresh on each request, so results grow as calls arrive.
 */
#include "support/supervision_service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/build_paths.h"

namespace supervision_test {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

std::vector<std::string> Arguments(const ManagerOptions& opt, const std::string& dir) {
  std::vector<std::string> args{
      std::string(testsupport::kToolsDir) + "/test-service-manager/test-service-manager",
      "--socket",
      dir + "/private",
      "--log",
      dir + "/calls.log",
      "--ready-file",
      dir + "/ready",
      "--units",
      Join(opt.units)};
  // Each refused unit gets its own flag, whereas the units share one comma-separated argument.
  for (const auto& r : opt.refuse) {
    args.push_back("--refuse");
    args.push_back(r);
  }
  if (opt.silent) args.push_back("--silent");
  if (opt.fail_list) args.push_back("--fail-list");
  if (!opt.job_name.empty()) {
    args.push_back("--job-name");
    args.push_back(opt.job_name);
  }
  return args;
}

}  // namespace

std::string MakeTempDir() {
  char tmpl[] = "/tmp/vellamor-supervision-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir ? dir : "";
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor that calls
  // this.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

int OpenFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own descriptor
}

TestServiceManager::TestServiceManager(const ManagerOptions& opt) : dir_(MakeTempDir()) {
  if (dir_.empty()) {
    error_ = "mkdtemp failed";
    return;
  }
  // Built before the fork so that the child allocates nothing before exec. argv points into these
  // strings, so args must outlive it.
  const auto args = Arguments(opt, dir_);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);  // keeps its "ready" line out of the test output
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  struct stat st {};
  while (::stat((dir_ + "/ready").c_str(), &st) != 0) {
    int status = 0;
    // True when the fork failed or the child has already exited, for instance with 127 after a
    // failed exec. That child is now reaped, so pid_ is reset to keep the destructor from
    // signalling a number the system may reuse.
    if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      error_ = "test-service-manager did not start";
      pid_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      // pid_ is kept here, so the destructor still ends the slow child.
      error_ = "test-service-manager not ready";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestServiceManager::~TestServiceManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  RemoveTree(dir_);
}

std::vector<ManagerCall> TestServiceManager::Calls() const {
  std::vector<ManagerCall> calls;
  std::ifstream in(dir_ + "/calls.log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ManagerCall c;
    fields >> c.millis;
    // Skips the gap after the number, then keeps the rest with its inner spaces.
    std::getline(fields >> std::ws, c.text);
    calls.push_back(c);
  }
  return calls;
}

std::vector<std::string> TestServiceManager::RestartedUnits() const {
  std::vector<std::string> units;
  for (const auto& c : Calls()) {
    if (c.text.rfind("RestartUnit ", 0) != 0) continue;
    // "RestartUnit " is 12 characters long. In "RestartUnit vistrel.service replace -> ..." the
    // arrow is found at 35, so 23 characters remain: "vistrel.service replace". Without an arrow
    // the count is huge and substr takes the rest of the line.
    units.push_back(c.text.substr(12, c.text.find(" ->") - 12));
  }
  return units;
}

}  // namespace supervision_test
