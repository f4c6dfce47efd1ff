// A device program ended by the agent's stop request or by its deadline, together with
// everything it started: also a child that made a session of its own (setsid) and a job that bash
// put into a group of its own (set -m), which a kill of the program's group would miss.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "support/local_fs.h"
#include "support/log_capture.h"
#include "support/process_group.h"
#include "system/command.h"
#include "system/programs.h"

extern char** environ;

namespace {

using testsupport::ReadPid;
using testsupport::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ids {
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
};

// The process as /proc shows it; nothing once it is gone.
std::optional<Ids> Look(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  Ids ids;
  if (!(rest >> ids.state >> ids.ppid >> ids.pgrp >> ids.session)) return std::nullopt;
  return ids;
}

// One program through an owner made on the test's own thread, watching `stop` as the agent's
// watches its stop request.
agent::CommandResult RunCommand(const std::string& line, const agent::CommandLimits& limits,
                                const common::Stop* stop = nullptr) {
  agent::Programs programs(stop);
  return programs.Run(line, limits);
}

// Ended: gone, or a zombie that only its new parent's record keeps.
bool Ended(pid_t pid) {
  const auto ids = Look(pid);
  return !ids || ids->state == 'Z' || ids->state == 'X';
}

bool WaitFor(const std::function<bool()>& pred) {
  const auto until = Clock::now() + 60s;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// bash, a child that left for a session of its own with a child of its own, a job in a group of
// its own, and a foreground child: each writes its number, and none would ever end. The two that
// left are proved to have left before anything is ended.
struct Tree {
  TempDir dir;
  const std::vector<std::string> names{"bash", "setsid", "setsid-child", "job", "fore"};

  std::string Line() const {
    const std::string d = agent::ShellQuote(dir.path());
    return "cd " + d +
           " && echo $$ > bash.pid; "
           "setsid sh -c 'sleep 1000 & echo $! > setsid-child.pid; echo $$ > setsid.pid; wait' & "
           "set -m; sh -c 'echo $$ > job.pid; exec sleep 1000' & set +m; "
           "sh -c 'echo $$ > fore.pid; exec sleep 1000'";
  }
  std::string Pidfile(const std::string& name) const { return dir / (name + ".pid"); }
  pid_t Pid(const std::string& name) const { return ReadPid(Pidfile(name)); }
  bool AllStarted() const {
    for (const auto& n : names)
      if (Pid(n) <= 0) return false;
    return true;
  }
  // What they look like while all of them run: the escapes are real.
  void ExpectEscaped() const {
    const auto bash = Look(Pid("bash"));
    const auto setsid = Look(Pid("setsid"));
    const auto job = Look(Pid("job"));
    ASSERT_TRUE(bash && setsid && job);
    EXPECT_NE(setsid->session, bash->session);
    EXPECT_NE(job->pgrp, bash->pgrp);
  }
  void ExpectAllEnded() const {
    for (const auto& n : names)
      EXPECT_TRUE(WaitFor([&] { return Ended(Pid(n)); })) << n << " is still running";
  }
  ~Tree() {
    for (const auto& n : names)
      if (const pid_t pid = Pid(n); pid > 0 && !Ended(pid)) ::kill(pid, SIGKILL);
  }
};

// A process of the test's own, beside the program: the kill must leave it alone.
struct Bystander {
  pid_t pid = -1;
  Bystander() {
    char a0[] = "sleep", a1[] = "1000";
    char* argv[] = {a0, a1, nullptr};
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Bystander() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(RunCommandStop, EndsTheProgramWithEverythingItStarted) {
  Tree tree;
  Bystander bystander;
  ASSERT_GT(bystander.pid, 0);
  common::Stop stop;
  testsupport::LogCapture cap;
  std::atomic<bool> started{false};
  std::thread stopper([&] {
    started = WaitFor([&] { return tree.AllStarted(); });
    if (started) tree.ExpectEscaped();
    stop.Request();
  });
  const auto res = RunCommand(tree.Line() + "; echo never", {"viewer", 10min, 4096}, &stop);
  stopper.join();
  ASSERT_TRUE(started.load());
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.stopped()) << res.err.message();
  EXPECT_EQ(res.output, "");
  tree.ExpectAllEnded();
  // bash itself was reaped.
  EXPECT_FALSE(Look(tree.Pid("bash")).has_value());
  EXPECT_FALSE(Ended(bystander.pid));
  // One record, at INFO, naming the program: a stop is no failure.
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Program ended by the stop"});
  EXPECT_EQ(cap.Find("Program ended by the stop")->level, agent::log::Level::Info);
  EXPECT_EQ(cap.Find("Program ended by the stop")->Get("program"), "viewer");
}

TEST(RunCommandStop, TheDeadlineEndsEverythingTheProgramStarted) {
  Bystander bystander;
  ASSERT_GT(bystander.pid, 0);
  // The limit has to let every process start and write its number first, which a loaded
  // machine may stretch: it grows until they all did.
  for (auto limit = std::chrono::milliseconds(2000);; limit *= 2) {
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
    Tree tree;
    testsupport::LogCapture cap;
    const auto res = RunCommand(tree.Line(), {"viewer", limit, 4096});
    ASSERT_TRUE(res.err);
    EXPECT_FALSE(res.err.stopped());
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Program timed out"});
    if (!tree.AllStarted() && limit < 60s) continue;
    ASSERT_TRUE(tree.AllStarted());
    tree.ExpectAllEnded();
    EXPECT_FALSE(Look(tree.Pid("bash")).has_value());
    break;
  }
  EXPECT_FALSE(Ended(bystander.pid));
}

TEST(RunCommandStop, AfterTheStopNothingStarts) {
  TempDir dir;
  common::Stop stop;
  stop.Request();
  testsupport::LogCapture cap;
  const auto res = RunCommand("touch " + agent::ShellQuote(dir / "ran"), {"toucher", 10min, 4096}, &stop);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.stopped());
  EXPECT_EQ(testsupport::ReadAll(dir / "ran"), "<missing>");
  EXPECT_TRUE(cap.Messages().empty());
}

// A program that ends by itself while a stop could come is an ordinary run, and what it left
// in the background stays (a viewer): only a stop or the deadline ends a program's children.
TEST(RunCommandStop, AProgramThatEndsByItselfIsAnOrdinaryRun) {
  TempDir dir;
  common::Stop stop;
  const auto res =
      RunCommand("sleep 1000 & echo $! > " + agent::ShellQuote(dir / "bg.pid") + "; echo shown; exit 3",
                 {"viewer", 10min, 4096}, &stop);
  const pid_t bg = ReadPid(dir / "bg.pid");
  ASSERT_GT(bg, 0);
  EXPECT_EQ(res.output, "shown\n");
  EXPECT_EQ(res.err.message(), "exit status 3");
  EXPECT_FALSE(res.err.stopped());
  EXPECT_FALSE(Ended(bg));
  ::kill(bg, SIGKILL);
}

}  // namespace
