#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "support/process_group.h"
#include "system/command.h"
#include "system/programs.h"

namespace {

using testsupport::GroupGone;
using testsupport::GroupReaper;
using testsupport::LiveMembers;
using testsupport::ReadAll;
using testsupport::ReadPid;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Time and room enough for anything these tests run to end by itself.
const agent::CommandLimits kPlenty{"test-program", 10min, size_t{1} << 30};

// One program through an owner made on the test's own thread, as the agent's main task does.
agent::CommandResult RunCommand(const std::string& line, const agent::CommandLimits& limits,
                                const std::string& dir = "") {
  agent::Programs programs;
  return programs.Run(line, limits, dir);
}

int OpenFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RunCommand, CapturesStandardOutputAndExitStatus) {
  struct Case {
    std::string line, out, err;
  };
  const Case cases[] = {
      {"printf 'a\\nb'", "a\nb", ""},
      {"echo out; exit 3", "out\n", "exit status 3"},
      {"false", "", "exit status 1"},
      {"cat", "", ""},  // standard input is /dev/null
      {"echo hidden >&2; echo shown", "shown\n", ""},
      {"kill -KILL $$", "", "signal: Killed"},
  };
  for (const auto& c : cases) {
    auto res = RunCommand(c.line, kPlenty);
    EXPECT_EQ(res.output, c.out) << c.line;
    EXPECT_EQ(res.err.message(), c.err) << c.line;
    EXPECT_EQ(static_cast<bool>(res.err), !c.err.empty()) << c.line;
  }
}

TEST(RunCommand, RunsInTheGivenDirectory) {
  TempDir dir;
  auto res = RunCommand("pwd; touch made-here", kPlenty, dir.path());
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.output, dir.path() + "\n");
  EXPECT_NE(ReadAll(dir / "made-here"), "<missing>");
}

TEST(RunCommand, MissingDirectoryRunsNothing) {
  TempDir dir;
  const std::string marker = dir / "ran";
  auto res = RunCommand("touch " + marker, kPlenty, dir / "missing");
  EXPECT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("No such file or directory"), std::string::npos) << res.err.message();
  EXPECT_EQ(ReadAll(marker), "<missing>");
}

TEST(RunCommand, BashNotOnThePath) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto res = RunCommand("echo hi", kPlenty);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.output, "");
}

TEST(RunCommand, StandardErrorNeverReachesTheAgentsOwn) {
  TempDir dir;
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  const int sink = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(sink, 0);
  ::dup2(sink, 2);
  auto res = RunCommand("echo to-stderr >&2; ls /nonexistent-path", kPlenty);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(sink);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(ReadAll(dir / "stderr"), "");
}

TEST(RunCommand, LargeOutputDoesNotDeadlock) {
  auto res = RunCommand("head -c 3000000 /dev/zero; echo done >&2", kPlenty);
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.output.size(), 3000000u);
}

TEST(RunCommand, LeavesNoDescriptorOpen) {
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    RunCommand("echo x", kPlenty);
    RunCommand("exit 1", kPlenty);
    RunCommand("true", kPlenty, "/nonexistent-dir");
    RunCommand("sleep 1000", {"sleep", 0ms, 64});  // killed at once
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(RunCommand, ProgramGetsNoneOfTheAgentsDescriptors) {
  // The capture pipe and the agent's close-on-exec descriptors stay out of the program: it sees
  // 0, 1, 2, whatever the test runner passed down to us without close-on-exec, and the one ls
  // opens for the listing.
  TempDir dir;
  const int opened = ::open((dir / "own").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 0);
  const int own = ::fcntl(opened, F_DUPFD_CLOEXEC, 200);  // clear of the listing's own number
  ::close(opened);
  ASSERT_GE(own, 200);
  std::set<int> expected = {0, 1, 2};
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) expected.insert(fd);
  }
  int listing = 0;  // ls reads the directory through the lowest free number
  while (expected.count(listing)) ++listing;
  expected.insert(listing);
  auto res = RunCommand("ls -1 /proc/self/fd", kPlenty);
  ::close(own);
  ASSERT_FALSE(res.err) << res.err.message();
  std::set<int> seen;
  std::istringstream lines(res.output);
  for (std::string line; std::getline(lines, line);) seen.insert(std::stoi(line));
  EXPECT_EQ(seen.count(own), 0u);
  EXPECT_EQ(seen, expected);
}

TEST(RunCommand, ProgramStartsWithStopSignalsUnblocked) {
  // The agent blocks its stop signals for the signal task; a program must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto res = RunCommand("kill -TERM $$; echo survived", kPlenty);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(res.output, "");
  EXPECT_EQ(res.err.message(), "signal: Terminated");
}

TEST(RunCommand, BackgroundChildHoldingTheOutputDoesNotHoldTheCaller) {
  // A viewer that detaches keeps running with our pipe as its standard output; once bash has
  // ended, the caller gets what was written and the viewer stays. Each child here would run for
  // ever, so returning at all is the proof; the time limit is far beyond the test's own.
  struct Case {
    std::string line, out, err;
    bool stays;  // a child that keeps writing ends by itself once nobody reads
  };
  const Case cases[] = {
      {"sleep 1000 & echo started", "started\n", "", true},
      {"sleep 1000 & printf 'x%.0s' {1..50000}", std::string(50000, 'x'), "", true},
      {"sleep 1000 & exit 3", "", "exit status 3", true},
      {"(while :; do echo spam; done) & exit 4", "<any>", "exit status 4", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testsupport::LogCapture cap;
    auto res = RunCommand("echo $$ > " + agent::ShellQuote(dir / "group") + "; " + c.line, kPlenty);
    GroupReaper reaper{ReadPid(dir / "group")};
    ASSERT_GT(reaper.group, 0) << c.line;
    if (c.out != "<any>") {
      EXPECT_EQ(res.output, c.out) << c.line;
    }
    EXPECT_EQ(res.err.message(), c.err) << c.line;
    EXPECT_FALSE(cap.Find("Program timed out")) << c.line;
    // The background child was left alone.
    if (c.stays) {
      EXPECT_FALSE(LiveMembers(reaper.group).empty()) << c.line;
    }
  }
}

TEST(RunCommand, ProgramThatNeverEndsIsKilledWithItsWholeGroup) {
  // bash, a background child and a foreground one, none of which would ever end. bash prints its
  // process number once the background child runs: the limit only has to let it get that far.
  TempDir dir;
  const std::string pidfile = dir / "group";
  testsupport::LogCapture cap;
  agent::CommandResult res;
  const auto limit = testsupport::GrowLimitUntil(2s, 32s, [&](std::chrono::milliseconds l) {
    ::unlink(pidfile.c_str());
    cap.Clear();
    res = RunCommand("echo begun; sleep 1000 & echo $$ > " + agent::ShellQuote(pidfile) + "; sleep 1000",
                     {"viewer", l, 4096});
    return ReadPid(pidfile) > 0;
  });
  const int64_t limit_ns = std::chrono::nanoseconds(limit).count();
  const pid_t group = ReadPid(pidfile);
  GroupReaper reaper{group};
  ASSERT_GT(group, 0);
  EXPECT_EQ(res.output, "begun\n");
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.message(), "timed out after " + agent::log::FormatDuration(limit_ns));  // 2s
  EXPECT_TRUE(GroupGone(group));
  // bash itself was reaped: it is nobody's zombie.
  EXPECT_NE(::access(("/proc/" + std::to_string(group)).c_str(), F_OK), 0);
  // One record, naming the program and not the line.
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Program timed out"});
  auto rec = cap.Find("Program timed out");
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  EXPECT_EQ(rec->Get("program"), "viewer");
  EXPECT_EQ(rec->Get("limit"), std::to_string(limit_ns));  // nanoseconds, shown as 2s
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, pidfile));
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, "sleep"));
}

TEST(RunCommand, ProgramThatClosesItsOutputStillHasToEnd) {
  TempDir dir;
  const std::string pidfile = dir / "group";
  agent::CommandResult res;
  const auto limit = testsupport::GrowLimitUntil(2s, 32s, [&](std::chrono::milliseconds l) {
    ::unlink(pidfile.c_str());
    res = RunCommand("echo bye; exec >&-; echo $$ > " + agent::ShellQuote(pidfile) + "; sleep 1000",
                     {"quiet", l, 4096});
    return ReadPid(pidfile) > 0;
  });
  GroupReaper reaper{ReadPid(pidfile)};
  ASSERT_GT(reaper.group, 0);
  EXPECT_EQ(res.output, "bye\n");
  EXPECT_EQ(res.err.message(),
            "timed out after " + agent::log::FormatDuration(std::chrono::nanoseconds(limit).count()));
  EXPECT_TRUE(GroupGone(reaper.group));
}

// The deadline counts from the start: output that keeps coming does not move it. The program
// prints a line every 0.2 s under a 1 s limit and would end by itself after 30 s, so a deadline
// that moved with each read shows as a program that ended well, not as a hang.
TEST(RunCommand, ProgramThatKeepsPrintingIsStillKilledAtItsLimit) {
  TempDir dir;
  const std::string pidfile = dir / "group";
  testsupport::LogCapture cap;
  agent::CommandResult res;
  const auto limit = testsupport::GrowLimitUntil(1s, 32s, [&](std::chrono::milliseconds l) {
    ::unlink(pidfile.c_str());
    cap.Clear();
    res = RunCommand(
        "echo $$ > " + agent::ShellQuote(pidfile) + "; for i in {1..150}; do echo tick; sleep 0.2; done",
        {"ticker", l, 1 << 20});
    return ReadPid(pidfile) > 0;
  });
  GroupReaper reaper{ReadPid(pidfile)};
  ASSERT_GT(reaper.group, 0);
  const int64_t limit_ns = std::chrono::nanoseconds(limit).count();
  EXPECT_EQ(res.err.message(), "timed out after " + agent::log::FormatDuration(limit_ns));
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Program timed out"});
  // What came before the deadline is kept, whole lines of it.
  std::string ticks;
  while (ticks.size() < res.output.size()) ticks += "tick\n";
  EXPECT_EQ(res.output, ticks);
  EXPECT_TRUE(GroupGone(reaper.group));
}

// Peak resident memory of this process, in kB.
int64_t PeakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

TEST(RunCommand, OutputIsCappedToItsHeadWithoutBeingHeld) {
  const size_t cap = 64 * 1024;
  const int64_t peak_before = PeakRssKb();
  ASSERT_GT(peak_before, 0);
  auto res = RunCommand("echo first; head -c 300000000 /dev/zero; echo last", {"flood", 10min, cap});
  ASSERT_FALSE(res.err) << res.err.message();  // the writer was never stopped short
  ASSERT_EQ(res.output.size(), cap);
  EXPECT_EQ(res.output.substr(0, 6), "first\n");
  EXPECT_EQ(res.output.find_first_not_of('\0', 6), std::string::npos);
  // 300 MB went through; far less than that was ever held.
  EXPECT_LT(PeakRssKb() - peak_before, 32 * 1024);
}

TEST(ShellQuote, SingleQuoteForm) {
  EXPECT_EQ(agent::ShellQuote(""), "''");
  EXPECT_EQ(agent::ShellQuote("abc"), "'abc'");
  EXPECT_EQ(agent::ShellQuote("a'b"), "'a'\\''b'");
}

TEST(ShellQuote, ProgramReceivesExactlyTheValue) {
  TempDir dir;
  const std::string marker = dir / "pwned";
  const std::string values[] = {
      "x\"; touch " + marker + "; \"",
      "'; touch " + marker + "; '",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a b\tc\nd",
      "\\\"'$HOME*?[a]{b,c}&|<>~#!",
      "",
  };
  for (const auto& v : values) {
    auto res = RunCommand("printf '%s' " + agent::ShellQuote(v), kPlenty);
    ASSERT_FALSE(res.err) << v;
    EXPECT_EQ(res.output, v);
  }
  EXPECT_EQ(ReadAll(marker), "<missing>");
}

}  // namespace
