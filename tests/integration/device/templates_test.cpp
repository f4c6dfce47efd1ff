// Configuration files replaced as root: the owner and bits kept, WireGuard's files owner-only.
#include <gtest/gtest.h>

#include "device/templates_fixture.h"

namespace {

using namespace templatestest;

// A new file takes the target's place (never a rewrite in place, which a crash would leave torn);
// it keeps the owner and bits of the file it replaces, less write access for anyone else.
TEST_F(UpdateConfigTest, ChangedContentReplacedKeepingOwnerAndBits) {
  struct Case {
    mode_t before, after;
  };
  for (const Case c : {Case{0640, 0640}, Case{0600, 0600}, Case{0666, 0644}, Case{0775, 0755}}) {
    testsupport::WriteAll(Target(), std::string(5000, 'x'), c.before);
    ASSERT_EQ(::chmod(Target().c_str(), c.before), 0);
    ASSERT_EQ(::chown(Target().c_str(), 995, 995), 0);
    const ino_t ino = InodeOf(Target());
    auto res = agent::UpdateConfig(node, Target(), "vistrel");
    ASSERT_FALSE(res.err()) << res.err().message();
    EXPECT_TRUE(res.value());
    EXPECT_EQ(ReadAll(Target()), Render("vistrel", FullNode()));
    EXPECT_EQ(ModeOf(Target()), static_cast<int>(c.after)) << std::oct << c.before;
    EXPECT_NE(InodeOf(Target()), ino);
    EXPECT_EQ(testsupport::OwnerOf(Target()).uid, 995);
    EXPECT_EQ(testsupport::OwnerOf(Target()).gid, 995);
  }
}

// Under umask 000 too: the key file is owner-only whatever existed before, other files are
// never writable by others.
TEST_F(UpdateConfigTest, WireGuardFilesAreOwnerOnly) {
  const mode_t old = ::umask(0);
  const std::string target = dir / "meridane.conf";
  auto res = agent::UpdateConfig(node, target, "wgconf");
  ASSERT_FALSE(res.err());
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(ModeOf(target + ".tmp"), 0600);
  EXPECT_EQ(ReadAll(target), Render("wgconf", FullNode()));
  // Older files readable by all, owned by someone else: the key goes into fresh owner-only files.
  testsupport::WriteAll(target, "old", 0644);
  testsupport::WriteAll(target + ".tmp", "old", 0644);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((target + ".tmp").c_str(), 0666), 0);
  ASSERT_EQ(::chown(target.c_str(), 995, 995), 0);
  ASSERT_FALSE(agent::UpdateConfig(node, target, "wgconf").err());
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(ModeOf(target + ".tmp"), 0600);
  EXPECT_EQ(testsupport::OwnerOf(target).uid, 0);
  EXPECT_EQ(ReadAll(target), Render("wgconf", FullNode()));
  ASSERT_FALSE(agent::UpdateConfig(node, dir / "other.ini", "vistrel").err());
  EXPECT_EQ(ModeOf(dir / "other.ini"), 0644);
  EXPECT_EQ(ModeOf(dir / "other.ini.tmp"), 0644);
  ::umask(old);
}

}  // namespace
