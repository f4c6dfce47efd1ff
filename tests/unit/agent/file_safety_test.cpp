// Files the agent writes survive crashes, full disks, planted links and a careless umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "config/config.h"
#include "config/constants.h"
#include "agent/startup.h"
#include "system/files.h"
#include "device/identity.h"
#include "log/log.h"
#include "device/player.h"
#include "agent/state.h"
#include "device/stunnel.h"
#include "device/templates.h"
#include "device/wireguard.h"
#include "common/fs.h"
#include "support/devfiles_env.h"

namespace {

using testsupport::ListDir;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- the helper itself

TEST(ReplaceFile, NewContentModeAndOwner) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t umask_value, mode;
    std::optional<common::FileOwner> owner;
    int want_mode;
    uid_t want_uid;
  };
  const Case cases[] = {
      {"plain", 022, 0644, std::nullopt, 0644, 0},
      {"secret", 022, 0600, std::nullopt, 0600, 0},
      {"umask narrows", 077, 0644, std::nullopt, 0600, 0},
      {"umask 000", 000, 0600, std::nullopt, 0600, 0},
      {"owner given", 022, 0600, common::FileOwner{995, 996}, 0600, 995},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "f";
    testsupport::WriteAll(path, "an older and longer content", 0666);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const mode_t old = ::umask(c.umask_value);
    auto err = common::ReplaceFile(path, "new", c.mode, c.owner);
    ::umask(old);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ReadAll(path), "new");
    EXPECT_EQ(ModeOf(path), c.want_mode);
    EXPECT_EQ(testsupport::OwnerOf(path).uid, static_cast<int64_t>(c.want_uid));
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(ReplaceFile, RefusesWhatIsNotAFileAndLeavesNothing) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const std::string& path : {dir / "sub", dir / "fifo", dir / "missing-dir/f", std::string("/dev/null")}) {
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

TEST(ReplaceFile, LeftoversOfAKilledWriterAreCleared) {
  TempDir dir;
  testsupport::WriteAll(dir / ".f.new.0123456789ab", "left by a killed writer");
  testsupport::WriteAll(dir / ".f.new.keep", "not one of ours");
  testsupport::WriteAll(dir / ".g.new.0123456789ab", "another target's");
  ASSERT_FALSE(common::ReplaceFile(dir / "f", "x", 0644));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{".f.new.keep", ".g.new.0123456789ab", "f"}));
}

TEST(ReadFile, RegularFilesOnly) {
  TempDir dir;
  testsupport::WriteAll(dir / "f", std::string("a\0b", 3));
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case { std::string path; common::Links links; bool ok; };
  const Case cases[] = {
      {dir / "f", common::Links::kFollow, true},      {dir / "link", common::Links::kFollow, true},
      {dir / "link", common::Links::kRefuse, false},  {dir / "fifo", common::Links::kFollow, false},
      {dir.path(), common::Links::kFollow, false},    {dir / "missing", common::Links::kFollow, false},
  };
  for (const auto& c : cases) {
    auto res = common::ReadFile(c.path, c.links);
    EXPECT_EQ(res.ok(), c.ok) << c.path << " " << res.err().message();
    EXPECT_EQ(res.ok() ? res.value() : "", c.ok ? std::string("a\0b", 3) : "") << c.path;
  }
}

// ---- a node's files

class NodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Paths.Data = dir / "data";
    cfg.Paths.Settings = dir / "settings";
    cfg.Paths.WG = dir / "wg";
    cfg.Paths.Stunnel = dir / "stunnel";
    fixed.player_dir = dir / "vistrel";
    fixed.player_service = "no-such-player";
    // Never the host's service manager: nothing listens here.
    fixed.service_manager_address = "unix:path=" + dir / "no-bus";
    fixed.service_manager_timeout = std::chrono::milliseconds(2000);
    for (const auto& d : {"data", "settings", "wg", "stunnel", "vistrel"}) ::mkdir((dir / d).c_str(), 0755);
    node = NodeFor(0);
  }
  static model::Node NodeFor(int64_t i) {
    model::Node n;
    n.UUID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    n.Token = "AbCdEfGhIjKlMnOpQrStUvWxY";
    n.WG.Local.Address = "10.100." + std::to_string(i) + "/32";
    n.WG.Local.PrivateKey = "UHBnZ2xfTW5vdGFyZWFsa2V5Zm9ydGVzdGluZzAwMEg=";
    n.WG.Subnet = "10.100.0.0/16";
    n.WG.Hosts = std::string(static_cast<size_t>((i * 7919) % 3000), 'h');
    n.Stunnel.Accept = "127.0.0.1:" + std::to_string(i);
    n.Stunnel.Connect = std::string(static_cast<size_t>((i * 104729) % 3000), 'c');
    n.Stunnel.Config = "/etc/stunnel";
    n.Screen.Version = i;
    n.Screen.Api = std::string(static_cast<size_t>((i * 31) % 2000), 'a');
    return n;
  }
  // Start-up as the agent's preparation runs it, without the signal task.
  void Start() {
    node = model::Node{};
    agent::StateLoad(cfg, node);
    if (agent::UUIDLoad(cfg, node)) (void)agent::UUIDSet(cfg, node);
    if (agent::TokenSet(cfg, node)) (void)agent::TokenSet(cfg, node);
    (void)agent::WGKeysLoad(cfg, node);
  }
  testsupport::UmaskGuard umask_guard;
  agent::ConfigAgent cfg;
  agent::Constants fixed;
  model::Node node;
  TempDir dir;
};

// Every configuration file is, whenever its writer dies, a whole rendering: old or new.
TEST_F(NodeFilesTest, KilledWriterLeavesWholeConfigurationFiles) {
  struct Target { std::string path, tpl, key; };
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
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      for (int64_t i = 1;; ++i) {
        node = NodeFor(i + round * 100000);
        for (const auto& t : targets) (void)agent::UpdateConfig(node, t.path, t.tpl);
      }
    }
    if (round % 10 == 0) {
      // Now and then the writer gets to replace a file first, however slow the disk.
      const std::string before = ReadAll(targets[0].path);
      for (int i = 0; i < 400 && ReadAll(targets[0].path) == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (const auto& t : targets) {
      for (const std::string& path : {t.path, t.path + ".tmp"}) {
        const std::string text = ReadAll(path);
        if (!whole(t, text)) {
          ++torn;
          ADD_FAILURE() << path << " torn after round " << round << ": " << text.size() << " bytes";
        }
      }
      if (ReadAll(t.path).find(t.key + "0") == std::string::npos) ++progressed;
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(progressed, 0);  // the writer did replace files during the run
  // Leftover temporaries of killed writers go with the next write.
  for (const auto& t : targets) ASSERT_FALSE(agent::UpdateConfig(node, t.path, t.tpl).err());
  EXPECT_EQ(ListDir(dir / "wg"), (std::vector<std::string>{"meridane.conf", "meridane.conf.tmp"}));
}

// A link planted where the agent writes is replaced, never written through, and its target
// keeps its content, bits and owner.
TEST_F(NodeFilesTest, PlantedLinksAreReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::string link;    // where the link is planted
    bool dangling;       // its target does not exist
    std::function<void()> act;
    std::vector<std::string> now_files;  // regular files there afterwards
  };
  const std::string wg_conf = dir / "wg/meridane.conf";
  const std::string ini = dir / "vistrel/vistrel.ini";
  const std::string st_conf = dir / "stunnel/stunnel.conf";
  const Case cases[] = {
      {"rendering of the WireGuard file", wg_conf + ".tmp", false, [this] { (void)agent::WGFillConfig(cfg, node); },
       {wg_conf, wg_conf + ".tmp"}},
      {"WireGuard file", wg_conf, false, [this] { (void)agent::WGFillConfig(cfg, node); }, {wg_conf, wg_conf + ".tmp"}},
      {"rendering of the player file", ini + ".tmp", false, [this] { (void)agent::PlayerConfigFill(fixed, node); },
       {ini, ini + ".tmp"}},
      {"stunnel file", st_conf, false, [this] { (void)agent::StunnelFillConfig(cfg, node); }, {st_conf}},
      {"token", dir / "data/token", false, [this] {
         node.Token.clear();
         (void)agent::TokenCreate(cfg, node);
       }, {dir / "data/token"}},
      {"uuid", dir / "data/uuid", false, [this] { (void)agent::UUIDCreate(cfg, node); }, {dir / "data/uuid"}},
      {"state", dir / "data/state.json", false, [this] { agent::StateDump(cfg, node); }, {dir / "data/state.json"}},
      {"dangling key file for stunnel", dir / "stunnel/psk.txt", true, [this] { (void)agent::StunnelSetup(cfg, node); },
       {dir / "stunnel/psk.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    const std::string victim = outside / "victim";
    if (!c.dangling) {
      testsupport::WriteAll(victim, "victim's own", 0644);
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    }
    ::unlink(c.link.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), c.link.c_str()), 0);
    node = NodeFor(7);
    c.act();
    if (c.dangling) {
      EXPECT_EQ(ReadAll(victim), "<missing>");
    } else {
      EXPECT_EQ(ReadAll(victim), "victim's own");
      EXPECT_EQ(ModeOf(victim), 0644);
      EXPECT_EQ(testsupport::OwnerOf(victim).uid, 0);
    }
    for (const auto& f : c.now_files) {
      EXPECT_TRUE(IsRegular(f)) << f;
      EXPECT_NE(ReadAll(f), "victim's own") << f;
    }
    EXPECT_FALSE(IsLink(c.link));
  }
  // The secrets landed owner-only in their own files.
  EXPECT_EQ(ModeOf(wg_conf), 0600);
  EXPECT_EQ(ModeOf(dir / "data/token"), 0600);
  EXPECT_EQ(ModeOf(dir / "stunnel/psk.txt"), 0600);
}

// Under umask 000 nothing the agent makes is writable by others; secrets are owner-only.
TEST_F(NodeFilesTest, UmaskZeroMakesNothingWideOpen) {
  const mode_t old = ::umask(0);
  fixed.player_dir = dir / "etc/vistrel";
  node.Token.clear();
  node.UUID.clear();
  ASSERT_FALSE(agent::UUIDSet(cfg, node));
  ASSERT_FALSE(agent::TokenSet(cfg, node));
  agent::StateDump(cfg, node);
  ASSERT_FALSE(agent::WGKeysLoad(cfg, node));
  ASSERT_FALSE(agent::WGFillConfig(cfg, node));
  ASSERT_FALSE(agent::StunnelSetup(cfg, node));
  (void)agent::PlayerConfigFill(fixed, node);  // no player service here: the restart fails, the files stay
  ::umask(old);
  struct Case { std::string path; int mode; };
  const Case cases[] = {
      {dir / "data/uuid", 0644},          {dir / "data/token", 0600},
      {dir / "data/state.json", 0600},    {dir / "wg/privatekey", 0600},
      {dir / "wg/publickey", 0644},       {dir / "wg/meridane.conf", 0600},
      {dir / "wg/meridane.conf.tmp", 0600}, {dir / "stunnel/stunnel.conf", 0644},
      {dir / "stunnel/stunnel.conf.tmp", 0644}, {dir / "stunnel/psk.txt", 0600},
      {dir / "etc", 0755},                {dir / "etc/vistrel", 0755},
      {dir / "etc/vistrel/vistrel.ini", 0644}, {dir / "etc/vistrel/vistrel.ini.tmp", 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.path), c.mode) << c.path;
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

// Fills the file system under dir to its last byte; false when it cannot be shown full.
bool Fill(const std::string& filler) {
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(4096, 'f');
    while (out.write(chunk.data(), chunk.size())) {
    }
  }
  std::ofstream more(filler, std::ios::binary | std::ios::app);
  for (int i = 0; i < 4096 && more.put('f') && more.flush(); ++i) {
  }
  return static_cast<bool>(common::ReplaceFile(filler + ".probe", "x", 0644));
}

// A node on a disk that fills up and is freed again keeps its UUID, token and keys.
TEST_F(NodeFilesTest, FullDiskThenFreedResumesTheNode) {
  const int code = testsupport::RunInChild([&]() -> int {
    const std::string root = dir / "disk";
    if (::mkdir(root.c_str(), 0755) != 0) return 90;
    if (!testsupport::MountPrivateTmpfs(root, "size=256k")) return 91;
    cfg.Paths.Data = root + "/data";
    cfg.Paths.WG = root + "/wg";
    ::mkdir(cfg.Paths.Data.c_str(), 0700);
    ::mkdir(cfg.Paths.WG.c_str(), 0700);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);

    // First start on a disk full to its last byte: nothing can be kept but the record in memory.
    if (!Fill(root + "/filler")) return 1;
    Start();
    agent::StateDump(cfg, node);
    (void)agent::WGFillConfig(cfg, node);
    const model::Node first = node;
    if (first.UUID.empty() || first.Token.empty()) return 2;
    // Space comes back while the agent runs: its next dump keeps the record.
    if (::unlink((root + "/filler").c_str()) != 0) return 3;
    agent::StateDump(cfg, node);
    // Restarts: the same node, with keys made once and kept from then on.
    Start();
    const model::Node second = node;
    if (second.UUID != first.UUID) return 4;
    if (second.Token != first.Token) return 5;
    if (second.WG.Local.PrivateKey.size() != 44 || second.WG.Local.PublicKey.size() != 44) return 6;
    Start();
    if (node.UUID != first.UUID || node.Token != first.Token) return 7;
    if (node.WG.Local.PrivateKey != second.WG.Local.PrivateKey) return 8;
    if (node.WG.Local.PublicKey != second.WG.Local.PublicKey) return 9;
    for (const char* f : {"/data/token", "/wg/privatekey", "/wg/publickey", "/data/state.json"}) {
      struct stat st {};
      if (::stat((root + f).c_str(), &st) != 0 || st.st_size == 0) return 20;
    }
    // No file is left empty, and no temporary behind.
    for (const char* d : {"/data", "/wg"})
      for (const auto& name : ListDir(root + d)) {
        struct stat st {};
        if (::stat((root + d + "/" + name).c_str(), &st) != 0 || st.st_size == 0 || name[0] == '.') return 21;
      }
    return 0;
  });
  if (code >= 90) GTEST_SKIP() << "no private tmpfs here (" << code << ")";
  EXPECT_EQ(code, 0);
}

// Files left empty or garbled by a full disk under an older agent are taken as missing: the
// record kept in the state file wins, a readable token is never replaced, keys are made again.
TEST_F(NodeFilesTest, EmptyFilesFromAFullDiskAreRepaired) {
  node = NodeFor(1);
  node.WG.Local = {};
  agent::StateDump(cfg, node);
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
