// Who can change what a directory holds: the directory, and every directory on the way to it as
// the kernel resolves the path (links and "..").
#include "system/dir_safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/local_fs.h"

namespace {

using agent::CheckOnlyOwnerWrites;

// gtest builds a new fixture object for each test, so no directory, link or mode carries over from
// one test to the next.
class DirSafetyTest : public ::testing::Test {
 protected:
  // A directory under the temporary one with exactly these bits.
  std::string Dir(const std::string& rel, mode_t mode) const {
    // Two steps, because mkdir cuts its mode by the umask: under 022 a request for 0777 would give
    // 0755, and a case meant to be refused would pass. chmod sets the bits as asked.
    const std::string path = dir_ / rel;
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // The target is stored as text and need not exist yet, which lets loop-a name loop-b before that
  // is made. A relative target is resolved from the directory that holds the link.
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / rel).c_str()), 0) << rel;
  }
  // An empty string means the check had no complaint. The owner passed in is the effective user,
  // who also owns what Dir creates.
  std::string Check(const std::string& path) const {
    return CheckOnlyOwnerWrites(path, ::geteuid()).message();
  }

  testsupport::TempDir dir_;
};

TEST_F(DirSafetyTest, TheDirectoryAndEveryOneOnTheWay) {
  const std::string good = Dir("good", 0700);
  const std::string open = Dir("open", 0777);
  Dir("open/data", 0700);
  const std::string others = Dir("others", 0703);
  const std::string sticky = Dir("sticky", 01777);
  Dir("sticky/data", 0755);
  Dir("group", 02770);
  Dir("group/data", 0700);
  Link(good, "abs-link");
  Link("good", "rel-link");
  Link("abs-link", "link-to-link");
  Link(good, "open/link");
  Link(dir_ / "open/data", "into-open");
  Link("loop-b", "loop-a");
  Link("loop-a", "loop-b");
  struct Case {
    const char* name;
    std::string path, want;
  };
  // The directory itself and those above it follow different rules. Mode 1777 is refused for the
  // target, since anyone can add files there, but accepted for a parent, where the sticky bit
  // keeps others from renaming or removing what they do not own. "open/../good" ends in a good
  // place and is still refused; folding ".." as text first would hide the step through open.
  const Case cases[] = {
      {"owner-only", good, ""},
      {"read by all", Dir("public", 0755), ""},
      {"the root", "/", ""},
      {"others can write it", others, others + " is writable by others (mode 0703)"},
      {"its group can write it, set-group-id", dir_ / "group",
       dir_ / "group is writable by its group (mode 2770)"},
      {"sticky, but anyone can add files", sticky,
       sticky + " is writable by its group and others (mode 1777)"},
      {"below a directory others can write", dir_ / "open/data",
       open + " is writable by its group and others (mode 0777) without the sticky bit"},
      {"below a sticky one", dir_ / "sticky/data", ""},
      {"below a group-writable one", dir_ / "group/data",
       dir_ / "group is writable by its group (mode 2770) without the sticky bit"},
      {"an absolute link", dir_ / "abs-link", ""},
      {"a relative link", dir_ / "rel-link", ""},
      {"a link to a link", dir_ / "link-to-link", ""},
      {"a link in a directory others can write", dir_ / "open/link",
       open + " is writable by its group and others (mode 0777) without the sticky bit"},
      {"a link into a directory others can write", dir_ / "into-open",
       open + " is writable by its group and others (mode 0777) without the sticky bit"},
      {"through a directory others can write and back out", dir_ / "open/../good",
       open + " is writable by its group and others (mode 0777) without the sticky bit"},
      {"a trailing slash and dots", good + "/./", ""},
      {"up from a safe one", good + "/..", ""},
      {"links in a loop", dir_ / "loop-a", "stat " + dir_ / "loop-a" + ": Too many levels of symbolic links"},
      {"missing", dir_ / "none", "stat " + dir_ / "none" + ": No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.path), c.want) << c.name;
}

// A relative path is taken from the working directory, whose own way from "/" counts too.
TEST_F(DirSafetyTest, ARelativePathFromTheWorkingDirectory) {
  Dir("good", 0700);
  Dir("open", 0777);
  Dir("open/data", 0700);
  // chdir changes the whole process, so it happens in a child. Codes 10 and 11 mean the setup
  // failed, 1 to 4 say which check did.
  const int code = testsupport::RunInChild([&] {
    if (::chdir(dir_.path().c_str()) != 0) return 10;
    if (!CheckOnlyOwnerWrites("good", ::geteuid()).ok()) return 1;
    if (!CheckOnlyOwnerWrites(".", ::geteuid()).ok()) return 2;
    if (CheckOnlyOwnerWrites("open/data", ::geteuid()).message() !=
        dir_ / "open is writable by its group and others (mode 0777) without the sticky bit")
      return 3;
    if (::chdir("open/data") != 0) return 11;
    // data itself is 0700; the refusal comes from open, one step up, which "." does not mention.
    if (CheckOnlyOwnerWrites(".", ::geteuid()).ok()) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
