// Directories that belong to another user (root only: chown): whoever owns a directory on the way
// can replace what lies below it.
#include "system/dir_safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/local_fs.h"

namespace {

using agent::CheckOnlyOwnerWrites;

TEST(DirSafetyOwners, OnlyRootOrTheAgentsOwnUserMayOwnThem) {
  testsupport::TempDir dir;
  // Parents must be made before their children, since mkdir creates one level only; mode 0700
  // gives group and others no write access, so ownership alone decides each result.
  const auto made = [&](const std::string& rel, uid_t owner) {
    const std::string path = dir / rel;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << rel;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << rel;
    return path;
  };
  const std::string kiosk = made("kiosk", 1000);
  made("kiosk/data", 0);
  made("root", 0);
  made("root/kiosk", 1000);
  // The link's target is root's own, so for uid 0 only the directory holding the link can be the
  // reason to refuse.
  ASSERT_EQ(::symlink((dir / "root").c_str(), (dir / "kiosk/link").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    uid_t self;
    std::string want;
  };
  // An empty `want` means accepted: kiosk/data is refused for uid 0 because of kiosk above it, yet
  // accepted for uid 1000, which owns kiosk. The last row's literal holds both the path's tail and
  // the message.
  const Case cases[] = {
      {"another user's", kiosk, 0, kiosk + " is owned by uid 1000"},
      {"root's, below another user's", dir / "kiosk/data", 0, kiosk + " is owned by uid 1000"},
      {"through a link in another user's", dir / "kiosk/link", 0, kiosk + " is owned by uid 1000"},
      {"root's", dir / "root", 0, ""},
      {"the agent's own user's", dir / "root/kiosk", 1000, ""},
      {"root's, below the agent's own user's", dir / "kiosk/data", 1000, ""},
      {"another user's, for an agent of a third one", dir / "root/kiosk", 1001,
       dir / "root/kiosk is owned by uid 1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckOnlyOwnerWrites(c.path, c.self).message(), c.want) << c.name;
}

}  // namespace
