// Files the agent writes, as root: owners kept, planted links replaced, a careless umask, and a
// private tmpfs filled to its last byte.
#include <gtest/gtest.h>

#include "agent/file_safety_fixture.h"
#include "support/node_files_env.h"

namespace {

using namespace filesafetytest;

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

// A link planted where the agent writes is replaced, never written through, and its target
// keeps its content, bits and owner.
TEST_F(NodeFilesTest, PlantedLinksAreReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::string link;  // where the link is planted
    bool dangling;     // its target does not exist
    std::function<void()> act;
    std::vector<std::string> now_files;  // regular files there afterwards
  };
  const std::string wg_conf = dir / "wg/meridane.conf";
  const std::string ini = dir / "vistrel/vistrel.ini";
  const std::string st_conf = dir / "stunnel/stunnel.conf";
  const Case cases[] = {
      {"rendering of the WireGuard file",
       wg_conf + ".tmp",
       false,
       [this] { (void)agent::WGFillConfig(testsupport::FilesOf(cfg), node); },
       {wg_conf, wg_conf + ".tmp"}},
      {"WireGuard file",
       wg_conf,
       false,
       [this] { (void)agent::WGFillConfig(testsupport::FilesOf(cfg), node); },
       {wg_conf, wg_conf + ".tmp"}},
      {"rendering of the player file",
       ini + ".tmp",
       false,
       [this] { (void)agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node); },
       {ini, ini + ".tmp"}},
      {"stunnel file",
       st_conf,
       false,
       [this] { (void)agent::StunnelFillConfig(testsupport::FilesOf(cfg), node); },
       {st_conf}},
      {"token",
       dir / "data/token",
       false,
       [this] {
         node.Token.clear();
         (void)agent::TokenCreate(testsupport::FilesOf(cfg), node);
       },
       {dir / "data/token"}},
      {"uuid",
       dir / "data/uuid",
       false,
       [this] { (void)agent::UUIDCreate(testsupport::FilesOf(cfg), node); },
       {dir / "data/uuid"}},
      {"state",
       dir / "data/state.json",
       false,
       [this] { agent::StateDump(testsupport::FilesOf(cfg), node); },
       {dir / "data/state.json"}},
      {"dangling key file for stunnel",
       dir / "stunnel/psk.txt",
       true,
       [this] { (void)agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written); },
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
  ASSERT_FALSE(agent::UUIDSet(testsupport::FilesOf(cfg), node));
  ASSERT_FALSE(agent::TokenSet(testsupport::FilesOf(cfg), node));
  agent::StateDump(testsupport::FilesOf(cfg), node);
  agent::Programs programs;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  ASSERT_FALSE(agent::WGFillConfig(testsupport::FilesOf(cfg), node));
  ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
  // No player service here: the restart fails, the files stay.
  (void)agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node);
  ::umask(old);
  struct Case {
    std::string path;
    int mode;
  };
  const Case cases[] = {
      {dir / "data/uuid", 0644},
      {dir / "data/token", 0600},
      {dir / "data/state.json", 0600},
      {dir / "wg/privatekey", 0600},
      {dir / "wg/publickey", 0644},
      {dir / "wg/meridane.conf", 0600},
      {dir / "wg/meridane.conf.tmp", 0600},
      {dir / "stunnel/stunnel.conf", 0644},
      {dir / "stunnel/stunnel.conf.tmp", 0644},
      {dir / "stunnel/psk.txt", 0600},
      {dir / "etc", 0755},
      {dir / "etc/vistrel", 0755},
      {dir / "etc/vistrel/vistrel.ini", 0644},
      {dir / "etc/vistrel/vistrel.ini.tmp", 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.path), c.mode) << c.path;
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
    agent::StateDump(testsupport::FilesOf(cfg), node);
    (void)agent::WGFillConfig(testsupport::FilesOf(cfg), node);
    const model::Node first = node;
    if (first.UUID.empty() || first.Token.empty()) return 2;
    // Space comes back while the agent runs: its next dump keeps the record.
    if (::unlink((root + "/filler").c_str()) != 0) return 3;
    agent::StateDump(testsupport::FilesOf(cfg), node);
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

}  // namespace
