// Copies across file systems: the target lies on a private tmpfs the test mounts.
#include <gtest/gtest.h>

#include "system/files_fixture.h"

namespace {

using namespace filestest;

TEST_F(FilesTest, CopyFileAcrossFileSystemsCopies) {
  const std::string src = dir / "src", mnt = dir / "mnt";
  testsupport::WriteAll(src, std::string(200000, 'z'));  // more than one copy buffer
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::MountPrivateTmpfs(mnt, "size=1m")) return 10;
    const std::string dst = mnt + "/dst";
    if (agent::CopyFile(src, dst)) return 11;
    if (ReadAll(dst) != ReadAll(src)) return 12;
    if (InodeOf(dst) == InodeOf(src) && InodeOf(dst) != 0) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
