// The node lock on a read-only file system the test mounts (a private tmpfs remounted read-only):
// an existing lock file still locks, and a missing one fails without a file being made.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "files/node_lock.h"
#include "support/local_fs.h"

namespace {

using agent::LockAttempt;
using agent::NodeLock;

TEST(NodeLockReadOnly, AnExistingFileStillLocksAndAMissingOneFails) {
  testsupport::TempDir dir;
  const std::string mnt = dir / "data";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::MountPrivateTmpfs(mnt, "size=64k")) return 10;
    testsupport::WriteAll(mnt + "/agent.lock", "4242\n", 0600);  // an earlier run's pid
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 11;
    NodeLock held;
    if (held.Take(mnt + "/agent.lock").outcome != LockAttempt::Outcome::kHeld) return 12;
    // Another taker is refused, and told the real holder: the file could not be brought up to date.
    NodeLock second;
    const LockAttempt busy = second.Take(mnt + "/agent.lock");
    if (busy.outcome != LockAttempt::Outcome::kBusy) return 13;
    if (busy.holder != ::getpid()) return 14;
    int made = 0;
    NodeLock none;
    const LockAttempt failed = none.Take(mnt + "/other.lock", [&] { ++made; });
    if (failed.outcome != LockAttempt::Outcome::kFailed) return 15;
    if (failed.err.message() != "open " + mnt + "/other.lock: Read-only file system") return 16;
    if (made != 1 || testsupport::ReadAll(mnt + "/other.lock") != "<missing>") return 17;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
