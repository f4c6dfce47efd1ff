/*
 * Runs the agent's file helpers against real files: existence and flag checks, narrowing of
 * secrets, short strings written and read, copies, mode text and account lookup. Tests on files
 * lay them out in the fixture's directory, call a helper and compare its answer with what the disk
 * then holds. Where logging matters, a LogCapture is made before the call, so that a test can
 * demand an exact record or silence. Errors convert to true on failure, so EXPECT_FALSE around a
 * write or a copy means that it worked.
 */
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "system/files_fixture.h"

namespace {

using namespace filestest;
TEST_F(FilesTest, CheckFileExistClassifiesPaths) {
  testsupport::WriteAll(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", (dir / "good-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool exists, fails;
  };
  // Links are followed, so a dangling one counts as absent, which is an answer and not an error.
  // "file/x" differs: file is no directory, so the lookup cannot be answered and must fail.
  const Case cases[] = {
      {dir / "file", true, false},      {dir / "sub", true, false},
      {dir / "good-link", true, false}, {dir / "dangling", false, false},
      {dir / "missing", false, false},  {dir / "file/x", false, true},  // ENOTDIR
  };
  for (const auto& c : cases) {
    auto res = agent::CheckFileExist(c.path);
    // A failed check also counts as false here, because value() is read only after ok(). The next
    // line tells absent from failed.
    EXPECT_EQ(res.ok() && res.value(), c.exists) << c.path;
    EXPECT_EQ(static_cast<bool>(res.err()), c.fails) << c.path << " " << res.err().message();
  }
}

// A flag is an entry in the settings directory, so with no directory every flag is simply unset,
// and nothing is logged.
TEST_F(FilesTest, CheckFlagMissingSettingsDirIsUnsetWithoutLog) {
  testsupport::LogCapture cap;
  auto res = agent::CheckFlag(settings, "uuid");
  ASSERT_FALSE(res.err());
  EXPECT_FALSE(res.value());
  EXPECT_TRUE(cap.Records().empty());
}

// Presence alone sets a flag: an empty file and a directory both count, whatever they hold.
TEST_F(FilesTest, CheckFlagSeesAnyEntryKind) {
  ASSERT_EQ(::mkdir(settings.c_str(), 0755), 0);
  testsupport::WriteAll(dir / "settings/uuid", "");
  ASSERT_EQ(::mkdir((dir / "settings/token").c_str(), 0755), 0);
  testsupport::LogCapture cap;
  const auto uuid = agent::CheckFlag(settings, "uuid");
  const auto token = agent::CheckFlag(settings, "token");
  const auto other = agent::CheckFlag(settings, "other");
  ASSERT_TRUE(uuid.ok() && token.ok() && other.ok());
  EXPECT_TRUE(uuid.value());
  EXPECT_TRUE(token.value());
  EXPECT_FALSE(other.value());
  EXPECT_TRUE(cap.Records().empty());
}

TEST_F(FilesTest, CheckFlagLogsOtherFailures) {
  // With a plain file where the directory should be, looking up the token gives ENOTDIR. Unlike a
  // missing entry, that is a real failure.
  testsupport::WriteAll(settings, "not a directory");
  testsupport::LogCapture cap;
  auto res = agent::CheckFlag(settings, "token");
  EXPECT_FALSE(res.ok());  // the flag never reads as set or unset on a failure
  ASSERT_TRUE(res.err());
  auto rec = cap.Find("Flag error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  // The number of attributes and their order are checked too, so adding or swapping one breaks
  // this test.
  ASSERT_EQ(rec->attrs.size(), 2u);
  EXPECT_EQ(rec->attrs[0].key, "flag");
  EXPECT_EQ(rec->Get("flag"), "token");
  EXPECT_EQ(rec->attrs[1].key, "error");
  EXPECT_EQ(rec->Get("error"), res.err().message());
}

// A secret file with wide bits that cannot be written again (the disk is full): the failure is
// told once, with the file, and the file stays as it was.
TEST_F(FilesTest, SecretFileThatCannotBeNarrowedIsReported) {
  const std::string path = dir / "token";
  testsupport::WriteAll(path, "SomeToken\n", 0644);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  testsupport::LogCapture cap;
  {
    // A file size limit of zero makes the write fail as a full disk would, though with "File too
    // large". The inner scope lifts the limit before the second attempt below.
    testsupport::FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    agent::NarrowSecretFile(path, "SomeToken");
  }
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't restore file"});
  auto rec = cap.Find("Can't restore file");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  EXPECT_EQ(rec->Get("file"), path);
  EXPECT_NE(rec->Get("error").find("File too large"), std::string::npos) << rec->Get("error");
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, "SomeToken"));
  EXPECT_EQ(ReadAll(path), "SomeToken\n");
  EXPECT_EQ(ModeOf(path), 0644);
  // The failed attempt may leave nothing else behind, such as a half-written copy beside the
  // token.
  EXPECT_EQ(testsupport::ListDir(dir.path()), std::vector<std::string>{"token"});
  // With room again, the next load narrows it.
  cap.Clear();
  agent::NarrowSecretFile(path, "SomeToken");
  EXPECT_TRUE(cap.Records().empty());
  EXPECT_EQ(ReadAll(path), "SomeToken\n");
  EXPECT_EQ(ModeOf(path), 0600);
}

TEST_F(FilesTest, WriteStringToWritesOneLine) {
  const std::string path = dir / "one";
  // The old content is longer than the new, so bytes left over from it would show. The newline
  // after "abc" is added by the helper.
  testsupport::WriteAll(path, "a much longer old content\nwith two lines\n");
  ASSERT_FALSE(agent::WriteStringTo("abc", path));
  EXPECT_EQ(ReadAll(path), "abc\n");
}

TEST_F(FilesTest, WriteStringToPermissionBits) {
  // A fixed umask makes the results independent of the caller's: 0666 without 022 is 0644, while
  // 0600 loses nothing. It is process-wide and must be put back, so the checks in between are
  // EXPECTs, which do not leave the test early.
  const mode_t old = ::umask(022);
  EXPECT_FALSE(agent::WriteStringTo("x", dir / "default"));
  EXPECT_FALSE(agent::WriteStringTo("x", dir / "secret", 0600));
  EXPECT_FALSE(agent::WriteStringTo("x", dir / "wide", 0666));
  testsupport::WriteAll(dir / "kept", "old", 0640);
  ::chmod((dir / "kept").c_str(), 0640);
  EXPECT_FALSE(agent::WriteStringTo("x", dir / "kept", 0600));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir / "default"), 0644);
  EXPECT_EQ(ModeOf(dir / "secret"), 0600);
  EXPECT_EQ(ModeOf(dir / "wide"), 0644);  // reduced by the umask
  // The new file's bits are the ones asked for, never those of the file it replaces.
  EXPECT_EQ(ModeOf(dir / "kept"), 0600);
}

TEST_F(FilesTest, WriteStringToReportsFailures) {
  EXPECT_TRUE(agent::WriteStringTo("x", dir / "no-dir/file"));
  EXPECT_EQ(ReadAll(dir / "no-dir/file"), "<missing>");
  EXPECT_TRUE(agent::WriteStringTo("x", dir.path()));   // a directory
  // /dev/full opens normally and refuses the data with ENOSPC, so this reaches a later step than
  // the two cases above.
  EXPECT_TRUE(agent::WriteStringTo("x", "/dev/full"));  // the write itself fails
}

TEST_F(FilesTest, ReadStringFileTrims) {
  struct Case {
    std::string content, want;
  };
  // Only the ends are trimmed: " a b \n" keeps its inner space. Empty or blank content is a valid
  // empty string, not a failure.
  const Case cases[] = {{"abc\r\n", "abc"}, {"", ""}, {" \t\n", ""}, {" a b \n", "a b"}};
  for (const auto& c : cases) {
    testsupport::WriteAll(dir / "f", c.content);
    auto res = agent::ReadStringFile(dir / "f");
    ASSERT_FALSE(res.err());
    EXPECT_EQ(res.value(), c.want);
  }
}

TEST_F(FilesTest, ReadStringFileFailures) {
  // A directory can be opened for reading, but read then fails with EISDIR, so both steps must
  // report errors.
  for (const std::string& path : {dir / "missing", dir.path()}) {
    auto res = agent::ReadStringFile(path);
    EXPECT_TRUE(res.err()) << path;
    EXPECT_FALSE(res.ok());  // no text comes with the failure
  }
}

TEST_F(FilesTest, CopyFileSameFileChangesNothing) {
  const std::string a = dir / "a", b = dir / "b";
  testsupport::WriteAll(a, "content", 0640);
  ::chmod(a.c_str(), 0640);
  // a and b are now two names of one inode. A copy that truncated b before reading a would empty
  // both, so comparing the paths as text is not enough.
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  EXPECT_FALSE(agent::CopyFile(a, a));
  EXPECT_FALSE(agent::CopyFile(a, b));
  EXPECT_EQ(ReadAll(a), "content");
  EXPECT_EQ(ModeOf(a), 0640);
  EXPECT_EQ(InodeOf(a), InodeOf(b));
}

TEST_F(FilesTest, CopyFileOntoMissingMakesHardLink) {
  const std::string src = dir / "src", dst = dir / "dst";
  testsupport::WriteAll(src, "one");
  ASSERT_FALSE(agent::CopyFile(src, dst));
  EXPECT_EQ(InodeOf(src), InodeOf(dst));
  // This rewrites src in place, and the change shows through dst because they share an inode. A
  // separate copy would still read "one".
  testsupport::WriteAll(src, "two");
  EXPECT_EQ(ReadAll(dst), "two");
}

// An existing destination keeps its inode and its 0600 bits and takes only the content. It starts
// out longer than the source, so a missing truncation would show.
TEST_F(FilesTest, CopyFileOntoExistingRewritesInPlace) {
  const std::string src = dir / "src", dst = dir / "dst";
  testsupport::WriteAll(src, "new");
  testsupport::WriteAll(dst, "old and longer", 0600);
  ::chmod(dst.c_str(), 0600);
  const ino_t before = InodeOf(dst);
  ASSERT_FALSE(agent::CopyFile(src, dst));
  EXPECT_EQ(ReadAll(dst), "new");
  EXPECT_EQ(InodeOf(dst), before);
  EXPECT_NE(InodeOf(dst), InodeOf(src));
  EXPECT_EQ(ModeOf(dst), 0600);
}

// A 32-bit build without large-file support fails stat(2) with EOVERFLOW on sizes past 2 GiB.
TEST_F(FilesTest, FilesPastFourGiBAreSeenAndLinked) {
  ASSERT_EQ(::mkdir((dir / "settings").c_str(), 0755), 0);
  const std::string big = dir / "settings/uuid";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // 5 << 30 is 5368709120 bytes, more than 32 bits can hold. The copies below move none of it: one
  // is onto itself, the other makes a hard link.
  ASSERT_EQ(::ftruncate64(fd, off64_t{5} << 30), 0) << "sparse: takes no blocks";
  ::close(fd);
  testsupport::LogCapture cap;
  const auto seen = agent::CheckFileExist(big);
  EXPECT_FALSE(seen.err()) << seen.err().message();
  EXPECT_TRUE(seen.ok() && seen.value());
  const auto flag = agent::CheckFlag(dir / "settings", "uuid");
  EXPECT_FALSE(flag.err()) << flag.err().message();
  EXPECT_TRUE(flag.ok() && flag.value());
  const common::Error same = agent::CopyFile(big, big);
  EXPECT_FALSE(same) << same.message();
  const common::Error linked = agent::CopyFile(big, dir / "linked");
  EXPECT_FALSE(linked) << linked.message();
  EXPECT_EQ(InodeOf(dir / "linked"), InodeOf(big));
  EXPECT_TRUE(cap.Records().empty());
}

TEST_F(FilesTest, CopyFileRejectsNonRegular) {
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ::chmod((dir / "sub").c_str(), 0755);
  testsupport::WriteAll(dir / "file", "x");
  struct Case {
    std::string src, dst, want;
  };
  // The message names only the last part of the path, without a trailing slash, so "sub/" is
  // reported as sub. Both ends are checked, and a bad destination is called one.
  const Case cases[] = {
      {dir / "sub", dir / "new", "CopyFile: non-regular source file sub (\"drwxr-xr-x\")"},
      {dir / "sub/", dir / "new", "CopyFile: non-regular source file sub (\"drwxr-xr-x\")"},
      {"/dev/null", dir / "new", "CopyFile: non-regular source file null (\"Dcrw-rw-rw-\")"},
      {dir / "file", dir / "sub", "CopyFile: non-regular destination file sub (\"drwxr-xr-x\")"},
  };
  for (const auto& c : cases) {
    auto err = agent::CopyFile(c.src, c.dst);
    ASSERT_TRUE(err) << c.src;
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_EQ(ReadAll(dir / "new"), "<missing>");
  EXPECT_EQ(ReadAll(dir / "file"), "x");
}

TEST_F(FilesTest, CopyFileReportsStatAndOpenFailures) {
  testsupport::WriteAll(dir / "file", "x");
  EXPECT_TRUE(agent::CopyFile(dir / "missing", dir / "dst"));
  // Only a destination that is plainly absent may be created; any other stat failure ends the
  // copy.
  EXPECT_TRUE(agent::CopyFile(dir / "file", dir / "file/below"));  // ENOTDIR on dst
  EXPECT_TRUE(agent::CopyFile(dir / "file", dir / "no-dir/dst"));  // link and open fail
  EXPECT_EQ(ReadAll(dir / "dst"), "<missing>");
}

TEST(FileModeText, TypeLettersThenPermissions) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  // Letters for the type and for the set-user-id, set-group-id and sticky bits come first, then
  // nine permission characters. A dash stands in front only when there is no letter, so 04755 on a
  // regular file gives "u" and "rwxr-xr-x", and the length varies. Unlike in ls, the x positions
  // never turn into s or t.
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFDIR | 0755, "drwxr-xr-x"},    {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},   {S_IFIFO | 0600, "prw-------"},    {S_IFSOCK | 0777, "Srwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},   {S_IFREG | 04755, "urwxr-xr-x"},   {S_IFDIR | 02775, "dgrwxrwxr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFREG | 07000, "ugt---------"}, {S_IFREG | 0, "----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::FileModeText(c.mode), c.want) << std::oct << c.mode;
}

TEST(GidUidByName, KnownAccounts) {
  testsupport::LogCapture cap;
  auto root = agent::GidUidByName("root");
  ASSERT_FALSE(root.err());
  EXPECT_EQ(root.value().uid, 0);
  EXPECT_EQ(root.value().gid, 0);
  // This needs a system whose account database gives nobody 65534 for both ids.
  auto nobody = agent::GidUidByName("nobody");
  ASSERT_FALSE(nobody.err());
  EXPECT_EQ(nobody.value().uid, 65534);
  EXPECT_EQ(nobody.value().gid, 65534);
  EXPECT_TRUE(cap.Records().empty());
}

TEST(GidUidByName, UnknownAccountLogsAndFails) {
  testsupport::LogCapture cap;
  auto res = agent::GidUidByName("no-such-account-vl");
  ASSERT_TRUE(res.err());
  EXPECT_FALSE(res.ok());  // no ids come with the failure
  auto rec = cap.Find("User lookup failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  ASSERT_EQ(rec->attrs.size(), 2u);
  EXPECT_EQ(rec->attrs[0].key, "user");
  EXPECT_EQ(rec->Get("user"), "no-such-account-vl");
  EXPECT_EQ(rec->attrs[1].key, "error");
  // The text only has to be there; its wording is not fixed by this test.
  EXPECT_FALSE(rec->Get("error").empty());
}

}  // namespace
