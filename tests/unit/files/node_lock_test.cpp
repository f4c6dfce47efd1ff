#include "files/node_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/local_fs.h"

extern char** environ;

namespace {

using agent::LockAttempt;
using agent::NodeLock;
using testsupport::ReadAll;
using testsupport::TempDir;

// A process that holds the lock until it is killed; its pid, once the lock is taken.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      NodeLock lock;
      const bool held = lock.Take(path).outcome == LockAttempt::Outcome::kHeld;
      const char said = held ? 'y' : 'n';
      if (::write(fds[1], &said, 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char said = 0;
    if (pid_ < 0 || ::read(fds[0], &said, 1) != 1 || said != 'y') Kill();
    ::close(fds[0]);
  }
  ~Holder() { Kill(); }
  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(NodeLockTest, TakenWhenFreeWithThePidInside) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  int made = 0;
  NodeLock lock;
  const LockAttempt got = lock.Take(path, [&] {
    // Told before the file exists, so that whoever lists it can do so first.
    EXPECT_EQ(ReadAll(path), "<missing>");
    ++made;
  });
  ASSERT_EQ(got.outcome, LockAttempt::Outcome::kHeld) << got.err.message();
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(lock.path(), path);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ReadAll(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(testsupport::ModeOf(path), 0600);
}

TEST(NodeLockTest, AnotherProcessIsNamedAndItsDeathFreesTheLock) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  for (bool pid_in_file : {true, false}) {
    SCOPED_TRACE(pid_in_file);
    Holder holder(path);
    ASSERT_GT(holder.pid(), 0);
    // The holder's word can be stale (a read-only file system kept an older one); the kernel's
    // record names it all the same.
    if (!pid_in_file) testsupport::WriteAll(path, "1\n", 0600);
    const std::string before = ReadAll(path);
    int made = 0;
    NodeLock second;
    const LockAttempt busy = second.Take(path, [&] { ++made; });
    EXPECT_EQ(busy.outcome, LockAttempt::Outcome::kBusy);
    EXPECT_EQ(busy.holder, holder.pid());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(made, 0);
    EXPECT_EQ(ReadAll(path), before);  // the refused one writes nothing
    // A kill -9 leaves no stale lock: the next one takes it at once.
    holder.Kill();
    NodeLock third;
    EXPECT_EQ(third.Take(path).outcome, LockAttempt::Outcome::kHeld);
  }
}

TEST(NodeLockTest, TheSameProcessCannotTakeItTwice) {
  TempDir dir;
  NodeLock first, second;
  ASSERT_EQ(first.Take(dir / "agent.lock").outcome, LockAttempt::Outcome::kHeld);
  const LockAttempt busy = second.Take(dir / "agent.lock");
  EXPECT_EQ(busy.outcome, LockAttempt::Outcome::kBusy);
  EXPECT_EQ(busy.holder, ::getpid());
}

// A program the holder starts must not inherit the lock: it would keep the node locked after the
// agent is gone.
TEST(NodeLockTest, ProgramsStartedMeanwhileDoNotKeepIt) {
  TempDir dir;
  const std::string path = dir / "agent.lock";
  pid_t child = -1;
  {
    NodeLock lock;
    ASSERT_EQ(lock.Take(path).outcome, LockAttempt::Outcome::kHeld);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "300";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    // Under an emulator the spawn is a plain fork, and the child holds the lock until its exec:
    // wait for the exec, which is the moment the inherited descriptor must be gone.
    struct stat want {};
    ASSERT_EQ(::stat(sleep_path, &want), 0);
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (struct stat now{};; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (::stat(exe.c_str(), &now) == 0 && now.st_dev == want.st_dev && now.st_ino == want.st_ino) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the child never ran " << sleep_path;
      }
    }
  }
  NodeLock after;
  const LockAttempt got = after.Take(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got.outcome, LockAttempt::Outcome::kHeld) << "held by pid " << got.holder;
}

TEST(NodeLockTest, WhatCannotBeLockedFails) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "dir.lock").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.lock").c_str(), 0600), 0);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {dir / "missing/agent.lock", "open " + dir / "missing/agent.lock" + ": No such file or directory"},
      {dir / "dir.lock", "open " + dir / "dir.lock" + ": Is a directory"},
      {dir / "link.lock", "open " + dir / "link.lock" + ": Too many levels of symbolic links"},
      {dir / "pipe.lock", "lock " + dir / "pipe.lock" + ": not a regular file"},
  };
  for (const auto& c : cases) {
    NodeLock lock;
    const LockAttempt got = lock.Take(c.path);
    EXPECT_EQ(got.outcome, LockAttempt::Outcome::kFailed) << c.path;
    EXPECT_EQ(got.err.message(), c.want);
    EXPECT_FALSE(lock.held());
  }
  // Nothing followed the link.
  EXPECT_EQ(ReadAll(dir / "elsewhere"), "<missing>");
}

}  // namespace
