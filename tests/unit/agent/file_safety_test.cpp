// Files the agent writes survive crashes, full disks, planted links and a careless umask.
#include "agent/file_safety_fixture.h"
#include "support/child_report.h"
#include "support/node_files_env.h"

namespace {

using namespace filesafetytest;

// ---- the helper itself

TEST(ReplaceFile, RefusesWhatIsNotAFileAndLeavesNothing) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const std::string& path :
       {dir / "sub", dir / "fifo", dir / "missing-dir/f", std::string("/dev/null")}) {
    EXPECT_TRUE(common::ReplaceFile(path, "x", 0644)) << path;
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"fifo", "sub"}));
  EXPECT_FALSE(IsRegular("/dev/null"));
}

TEST(ReplaceFile, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  const std::string path = dir / "f";
  testsupport::WriteAll(path, "old");
  const int code = testsupport::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 10;
    auto err = common::ReplaceFile(path, std::string(1000, 'n'), 0644);
    return err && err.message().find("File too large") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f"});
}

// Sets a file's modification time this far from now (into the past for a positive age).
void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec now {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  now.tv_sec -= age.count();
  const struct timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ReplaceFile, LeftoversOfAKilledWriterAreCleared) {
  TempDir dir;
  const auto old = common::kLeftoverAge + std::chrono::seconds(10);
  for (const std::string name : {".f.new.0123456789ab", ".f.new.keep", ".g.new.0123456789ab"}) {
    testsupport::WriteAll(dir / name, "left by a killed writer");
    SetAge(dir / name, old);
  }
  ASSERT_FALSE(common::ReplaceFile(dir / "f", "x", 0644));
  // Only the temporary files of this target, by their exact name form.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{".f.new.keep", ".g.new.0123456789ab", "f"}));
}

TEST(ReplaceFile, AnotherLiveWritersFileIsLeftAlone) {
  TempDir dir;
  const std::string path = dir / "f";
  // A writer under way: its temporary file is there, not yet committed.
  auto live = common::PendingFile::Create(path, 0644);
  ASSERT_TRUE(live.ok()) << live.err().message();
  ASSERT_FALSE(live.value().Write("from the live writer"));
  // Files changed recently, or (with the clock set back) in the future, are not a killed writer's.
  const std::string recent = dir / ".f.new.aaaaaaaaaaaa";
  const std::string future = dir / ".f.new.bbbbbbbbbbbb";
  testsupport::WriteAll(recent, "x");
  testsupport::WriteAll(future, "x");
  SetAge(recent, common::kLeftoverAge - std::chrono::seconds(10));
  SetAge(future, -std::chrono::seconds(3600));
  ASSERT_FALSE(common::ReplaceFile(path, "from the other writer", 0644));
  EXPECT_EQ(ReadAll(path), "from the other writer");
  EXPECT_TRUE(IsRegular(live.value().temp_path()));
  EXPECT_TRUE(IsRegular(recent));
  EXPECT_TRUE(IsRegular(future));
  // The live writer still completes.
  ASSERT_FALSE(live.value().Commit());
  EXPECT_EQ(ReadAll(path), "from the live writer");
}

// ---- the order a power cut depends on

// A call a commit made, as the test's own calls saw it.
struct SeenCall {
  std::string what;     // "sync" or "rename"
  std::string path;     // the file or directory synced; the rename's source
  std::string to;       // the rename's target
  std::string content;  // a synced file's content then; the rename target's before it
};
std::vector<SeenCall> seen_calls;
bool sync_fails = false;

std::string PathOf(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<unknown>";
}

int WatchedSync(int fd) {
  const std::string path = PathOf(fd);
  seen_calls.push_back({"sync", path, "", IsRegular(path) ? ReadAll(path) : ""});
  if (sync_fails) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int WatchedRename(const char* from, const char* to) {
  seen_calls.push_back({"rename", from, to, ReadAll(to)});
  return ::rename(from, to);
}

constexpr common::CommitCalls kWatched{WatchedSync, WatchedRename};

// Both ways a file is replaced: whole, and written piece by piece (the renderings).
struct ReplaceWay {
  const char* name;
  std::function<common::Error(const std::string& path, const std::string& bytes)> replace;
};
const ReplaceWay kReplaceWays[] = {
    {"ReplaceFile",
     [](const std::string& path, const std::string& bytes) {
       return common::ReplaceFile(path, bytes, 0600, std::nullopt, kWatched);
     }},
    {"PendingFile",
     [](const std::string& path, const std::string& bytes) {
       auto file = common::PendingFile::Create(path, 0600);
       if (!file.ok()) return file.err();
       if (auto err = file.value().Write(bytes.substr(0, 3))) return err;
       if (auto err = file.value().Write(bytes.substr(3))) return err;
       return file.value().Commit(kWatched);
     }},
};

// The new content is on disk before the rename makes it the target's: a power cut in between
// leaves the old file, never an empty one. The directory is synced after the rename, so that
// the rename itself is kept.
TEST(ReplaceFile, SyncsTheNewContentBeforeTheRenameAndTheDirectoryAfterIt) {
  for (const auto& way : kReplaceWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    testsupport::WriteAll(path, "old content");
    seen_calls.clear();
    sync_fails = false;
    const auto err = way.replace(path, "new content");
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(seen_calls.size(), 3u);
    const SeenCall& data = seen_calls[0];
    EXPECT_EQ(data.what, "sync");
    EXPECT_EQ(data.path.rfind(dir / ".state.json.new.", 0), 0u) << data.path;
    EXPECT_EQ(data.content, "new content");
    const SeenCall& rename = seen_calls[1];
    EXPECT_EQ(rename.what, "rename");
    EXPECT_EQ(rename.path, data.path);
    EXPECT_EQ(rename.to, path);
    EXPECT_EQ(rename.content, "old content");
    const SeenCall& directory = seen_calls[2];
    EXPECT_EQ(directory.what, "sync");
    EXPECT_EQ(directory.path, dir.path());
    EXPECT_EQ(ReadAll(path), "new content");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// A sync that fails (a failing disk) renames nothing: the target keeps its old content.
TEST(ReplaceFile, FailedSyncRenamesNothing) {
  for (const auto& way : kReplaceWays) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    testsupport::WriteAll(path, "old content");
    seen_calls.clear();
    sync_fails = true;
    const auto err = way.replace(path, "new content");
    sync_fails = false;
    ASSERT_TRUE(err);
    ASSERT_EQ(seen_calls.size(), 1u);
    EXPECT_EQ(seen_calls[0].what, "sync");
    EXPECT_EQ(err.message(), "sync " + seen_calls[0].path + ": Input/output error");
    EXPECT_EQ(ReadAll(path), "old content");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(ReadFile, RegularFilesOnly) {
  TempDir dir;
  testsupport::WriteAll(dir / "f", std::string("a\0b", 3));
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    common::Links links;
    bool ok;
  };
  const Case cases[] = {
      {dir / "f", common::Links::kFollow, true},     {dir / "link", common::Links::kFollow, true},
      {dir / "link", common::Links::kRefuse, false}, {dir / "fifo", common::Links::kFollow, false},
      {dir.path(), common::Links::kFollow, false},   {dir / "missing", common::Links::kFollow, false},
  };
  for (const auto& c : cases) {
    auto res = common::ReadFile(c.path, c.links);
    EXPECT_EQ(res.ok(), c.ok) << c.path << " " << res.err().message();
    EXPECT_EQ(res.ok() ? res.value() : "", c.ok ? std::string("a\0b", 3) : "") << c.path;
  }
}

// ---- a node's files

// Every configuration file is, whenever its writer dies, a whole rendering: old or new.
TEST_F(NodeFilesTest, KilledWriterLeavesWholeConfigurationFiles) {
  struct Target {
    std::string path, tpl, key;
  };
  const Target targets[] = {{dir / "wg/meridane.conf", "wgconf", "Address = 10.100."},
                            {dir / "stunnel/stunnel.conf", "stunnel", "accept = 127.0.0.1:"},
                            {dir / "vistrel/vistrel.ini", "vistrel", "version = "}};
  for (const auto& t : targets) ASSERT_FALSE(agent::UpdateConfig(node, t.path, t.tpl).err());
  // The rendering of the record whose number the file names, or "" when it names none.
  auto whole = [&](const Target& t, const std::string& text) -> bool {
    const auto at = text.find(t.key);
    if (at == std::string::npos) return false;
    const int64_t i = std::atoll(text.c_str() + at + t.key.size());
    auto tpl = agent::GetTemplate(t.tpl);
    if (!tpl.ok() || !tpl.value()) return false;
    const auto rendered = tpl.value()->Render(NodeFor(i));
    return rendered.ok() && text == rendered.value();
  };
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> pause_us(0, 6000);
  int torn = 0, progressed = 0;
  for (int round = 0; round < 150; ++round) {
    // Every other round the kill comes only after the writer has replaced each file once, so
    // that those kills land in later writes however slow the disk or the machine; the other
    // rounds may kill it anywhere from its start.
    const bool after_first_pass = round % 2 == 1;
    std::vector<std::string> before;
    for (const auto& t : targets) before.push_back(ReadAll(t.path));
    testsupport::ChildReport first_pass;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      for (int64_t i = 1;; ++i) {
        node = NodeFor(i + round * 100000);
        for (const auto& t : targets) (void)agent::UpdateConfig(node, t.path, t.tpl);
        if (i == 1) first_pass.Tell();
      }
    }
    const bool reported = !after_first_pass || first_pass.Await();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(reported) << "round " << round << ": the writer never replaced the files";
    for (size_t k = 0; k < std::size(targets); ++k) {
      const auto& t = targets[k];
      for (const std::string& path : {t.path, t.path + ".tmp"}) {
        const std::string text = ReadAll(path);
        if (!whole(t, text)) {
          ++torn;
          ADD_FAILURE() << path << " torn after round " << round << ": " << text.size() << " bytes";
        }
      }
      const std::string now = ReadAll(t.path);
      if (now.find(t.key + "0") == std::string::npos) ++progressed;
      // A finished replacement is never lost to a later kill.
      if (after_first_pass && reported) {
        EXPECT_NE(now, before[k]) << t.path << " after round " << round;
      }
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(progressed, 0);  // the writer did replace files during the run
  // Leftover temporaries of killed writers go with the next write once nobody has touched them for
  // a while; until then they could be another live writer's.
  const std::vector<std::string> left = ListDir(dir / "wg");
  for (const auto& t : targets) ASSERT_FALSE(agent::UpdateConfig(node, t.path, t.tpl).err());
  EXPECT_EQ(ListDir(dir / "wg"), left);
  for (const auto& name : left)
    if (name[0] == '.') SetAge(dir / ("wg/" + name), common::kLeftoverAge + std::chrono::seconds(10));
  node = NodeFor(1);
  for (const auto& t : targets) ASSERT_FALSE(agent::UpdateConfig(node, t.path, t.tpl).err());
  EXPECT_EQ(ListDir(dir / "wg"), (std::vector<std::string>{"meridane.conf", "meridane.conf.tmp"}));
}

// The agent's own umask, whatever it was started with.
TEST(Entry, SetsItsOwnUmask) {
  const int code = testsupport::RunInChild([] {
    ::umask(0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    char name[] = "vellamor-agent";
    char* argv[] = {name, nullptr};
    agent::Records r;
    if (agent::Main(1, argv, r) != 1) return 1;  // wrong argument count: ends at once
    return ::umask(0) == 022 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// Files left empty or garbled by a full disk under an older agent are taken as missing: the
// record kept in the state file wins, a readable token is never replaced, keys are made again.
TEST_F(NodeFilesTest, EmptyFilesFromAFullDiskAreRepaired) {
  node = NodeFor(1);
  node.WG.Local = {};
  agent::StateDump(testsupport::FilesOf(cfg), node);
  const model::Node saved = node;
  for (const char* f : {"data/uuid", "wg/privatekey", "wg/publickey"}) testsupport::WriteAll(dir / f, "");
  testsupport::WriteAll(dir / "data/token", saved.Token + "\n", 0600);
  testsupport::WriteAll(dir / "settings/uuid", "");
  Start();
  EXPECT_EQ(node.UUID, saved.UUID);
  EXPECT_EQ(ReadAll(dir / "data/uuid"), saved.UUID + "\n");
  EXPECT_EQ(node.Token, saved.Token);
  EXPECT_EQ(node.WG.Local.PrivateKey.size(), 44u);
  EXPECT_EQ(ReadAll(dir / "wg/publickey"), node.WG.Local.PublicKey + "\n\n");

  // No state file, an empty token file without the flag: a new token; with one readable: kept.
  ::unlink((dir / "data/state.json").c_str());
  testsupport::WriteAll(dir / "data/token", "");
  Start();
  EXPECT_EQ(node.Token.size(), 25u);
  const std::string made = node.Token;
  Start();
  EXPECT_EQ(node.Token, made);
}

}  // namespace
