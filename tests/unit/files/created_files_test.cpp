/*
 * Records paths with NoteCreated in a temporary directory, then checks the created-files list as
 * raw text and as CreatedFiles reads it back. NoteCreated's result tests true on failure, so
 * ASSERT_FALSE means the path was accepted.
 */
#include "files/created_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/local_fs.h"

namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

TEST(ManifestTest, ListsEachPathOnceInTheOrderMade) {
  TempDir dir;
  auto none = agent::CreatedFiles(dir.path());
  ASSERT_TRUE(none.ok()) << none.err().message();
  EXPECT_TRUE(none.value().empty());
  // Four calls leave three lines: the second "/d/uuid" succeeds but adds nothing.
  for (const char* p : {"/d/uuid", "/w/privatekey", "/d/uuid", "/d/token"})
    ASSERT_FALSE(agent::NoteCreated(dir.path(), p)) << p;
  EXPECT_EQ(ReadAll(dir / "created-files"), "/d/uuid\n/w/privatekey\n/d/token\n");
  EXPECT_EQ(ModeOf(dir / "created-files"), 0600);
  auto listed = agent::CreatedFiles(dir.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), (std::vector<std::string>{"/d/uuid", "/w/privatekey", "/d/token"}));
}

TEST(ManifestTest, ALineFeedInAPathIsRefusedAndTheListKept) {
  TempDir dir;
  ASSERT_FALSE(agent::NoteCreated(dir.path(), "/d/uuid"));
  // The list holds one path per line, so this one would read back as two entries, "/d/x" and
  // "/etc/passwd".
  EXPECT_TRUE(agent::NoteCreated(dir.path(), "/d/x\n/etc/passwd"));
  EXPECT_TRUE(agent::NoteCreated(dir.path(), ""));
  EXPECT_EQ(ReadAll(dir / "created-files"), "/d/uuid\n");
}

TEST(ManifestTest, AMissingDataDirectoryFailsWithoutCreatingIt) {
  TempDir dir;
  EXPECT_TRUE(agent::NoteCreated(dir / "missing", "/d/uuid"));
  struct stat st {};
  EXPECT_NE(::stat((dir / "missing").c_str(), &st), 0);
}

}  // namespace
