#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/devfiles_env.h"
#include "system/command.h"

namespace {

using testsupport::ReadAll;
using testsupport::ScopedEnv;
using testsupport::TempDir;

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
    auto res = agent::RunCommand(c.line);
    EXPECT_EQ(res.output, c.out) << c.line;
    EXPECT_EQ(res.err.message(), c.err) << c.line;
    EXPECT_EQ(static_cast<bool>(res.err), !c.err.empty()) << c.line;
  }
}

TEST(RunCommand, RunsInTheGivenDirectory) {
  TempDir dir;
  auto res = agent::RunCommand("pwd; touch made-here", dir.path());
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.output, dir.path() + "\n");
  EXPECT_NE(ReadAll(dir / "made-here"), "<missing>");
}

TEST(RunCommand, MissingDirectoryRunsNothing) {
  TempDir dir;
  const std::string marker = dir / "ran";
  auto res = agent::RunCommand("touch " + marker, dir / "missing");
  EXPECT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("No such file or directory"), std::string::npos) << res.err.message();
  EXPECT_EQ(ReadAll(marker), "<missing>");
}

TEST(RunCommand, BashNotOnThePath) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto res = agent::RunCommand("echo hi");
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
  auto res = agent::RunCommand("echo to-stderr >&2; ls /nonexistent-path");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(sink);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(ReadAll(dir / "stderr"), "");
}

TEST(RunCommand, LargeOutputDoesNotDeadlock) {
  auto res = agent::RunCommand("head -c 3000000 /dev/zero; echo done >&2");
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.output.size(), 3000000u);
}

TEST(RunCommand, LeavesNoDescriptorOpen) {
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    agent::RunCommand("echo x");
    agent::RunCommand("exit 1");
    agent::RunCommand("true", "/nonexistent-dir");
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
  auto res = agent::RunCommand("ls -1 /proc/self/fd");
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
  auto res = agent::RunCommand("kill -TERM $$; echo survived");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(res.output, "");
  EXPECT_EQ(res.err.message(), "signal: Terminated");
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
    auto res = agent::RunCommand("printf '%s' " + agent::ShellQuote(v));
    ASSERT_FALSE(res.err) << v;
    EXPECT_EQ(res.output, v);
  }
  EXPECT_EQ(ReadAll(marker), "<missing>");
}

}  // namespace
