#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "common/strings.h"
#include "config/config.h"
#include "device/wireguard.h"
#include "files/created_files.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"
#include "support/process_group.h"
#include "system/command.h"
#include "system/programs.h"

namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

// A fixed key pair, as `wg` derives it.
constexpr const char* kPriv = "UHBnZ2xfTW5vdGFyZWFsa2V5Zm9ydGVzdGluZzAwMEg=";

std::string PubOf(const std::string& priv) {
  const agent::Constants fixed;
  agent::Programs programs;
  auto res = programs.Run("printf '%s\\n' " + agent::ShellQuote(priv) + " | wg pubkey",
                          {"wg", fixed.wg_timeout, fixed.command_max_output});
  return res.err ? "<wg failed>" : res.output.substr(0, res.output.find('\n'));
}

class WireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Paths.WG = dir / "wg";
    // The list of the agent's files goes here, never to the root directory.
    cfg.Paths.Data = dir.path();
    ASSERT_EQ(::mkdir(cfg.Paths.WG.c_str(), 0700), 0);
  }
  std::string File(const std::string& name) const { return cfg.Paths.WG + "/" + name; }
  testsupport::UmaskGuard umask_guard;
  TempDir dir;
  agent::ConfigAgent cfg;
  agent::Constants fixed;
  model::Node node;
  agent::Programs programs;
};

TEST_F(WireGuardTest, EmptyDirectoryMakesBothKeys) {
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"New wireguard private key created", "WG private key loaded",
                                      "New wireguard public key created", "WG public key loaded"}));
  EXPECT_EQ(cap.Find("New wireguard private key created")->level, agent::log::Level::Debug);
  const auto& local = node.WG.Local;
  ASSERT_EQ(local.PrivateKey.size(), 44u);
  EXPECT_EQ(local.PublicKey, PubOf(local.PrivateKey));
  EXPECT_EQ(cap.Find("New wireguard public key created")->Get("pubkey"), local.PublicKey);
  EXPECT_EQ(ReadAll(File("privatekey")), local.PrivateKey + "\n\n");
  EXPECT_EQ(ReadAll(File("publickey")), local.PublicKey + "\n\n");
  EXPECT_EQ(ModeOf(File("privatekey")), 0600);
  EXPECT_EQ(ModeOf(File("publickey")), 0644);
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, local.PrivateKey));
}

TEST_F(WireGuardTest, OnlyPublicKeyMissingIsDerived) {
  testsupport::WriteAll(File("privatekey"), std::string(kPriv) + "\n\n", 0600);
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"WG private key loaded", "New wireguard public key created",
                                      "WG public key loaded"}));
  EXPECT_EQ(node.WG.Local.PrivateKey, kPriv);
  EXPECT_EQ(node.WG.Local.PublicKey, PubOf(kPriv));
  EXPECT_EQ(ReadAll(File("privatekey")), std::string(kPriv) + "\n\n");
  EXPECT_EQ(ReadAll(File("publickey")), PubOf(kPriv) + "\n\n");
}

// Whatever key files a start finds, the node's public key is the one `wg` derives from its private
// key, in the record and in the file: the server hands it to central, and a pair that does not
// match never brings the tunnel up. A matching pair is left exactly as it is; a public file that
// holds another key is written anew (WARN with `was`); a new private key gets a new public key.
TEST_F(WireGuardTest, KeyPairLayouts) {
  struct Case {
    const char* name;
    const char* priv;  // privatekey's content; nullptr: no file
    const char* pub;   // publickey's content; nullptr: no file; "<match>": kPriv's own, one line feed
    std::vector<std::string> messages;
    std::vector<std::string> listed;  // files of the directory in created-files
  };
  const std::string own = PubOf(kPriv);
  const std::string kMade = "New wireguard private key created";
  const std::string kPrivLoaded = "WG private key loaded";
  const std::string kPubMade = "New wireguard public key created";
  const std::string kPubLoaded = "WG public key loaded";
  const std::string kRewritten = "wireguard: Public key rewritten";
  const Case cases[] = {
      {"none", nullptr, nullptr, {kMade, kPrivLoaded, kPubMade, kPubLoaded}, {"privatekey", "publickey"}},
      {"both, matching", "KEY\n", "<match>", {kPrivLoaded, kPubLoaded}, {}},
      {"only the private key", "KEY\n\n", nullptr, {kPrivLoaded, kPubMade, kPubLoaded}, {"publickey"}},
      {"only the public key",
       nullptr,
       "<match>",
       {kMade, kPrivLoaded, kPubMade, kPubLoaded},
       {"privatekey", "publickey"}},
      {"both, the public one another key's",
       "KEY\n\n",
       "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n\n",
       {kPrivLoaded, kRewritten, kPubLoaded},
       {}},
      {"both, the public one not a key",
       "KEY\n",
       "not-a-pubkey\n",
       {kPrivLoaded, kRewritten, kPubLoaded},
       {}},
  };
  const auto fill = [&](const char* text) {
    std::string t = text;
    if (t == "<match>") return own + "\n";
    if (const size_t at = t.find("KEY"); at != std::string::npos) t.replace(at, 3, kPriv);
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "created-files").c_str());
    ::unlink(File("privatekey").c_str());
    ::unlink(File("publickey").c_str());
    if (c.priv) testsupport::WriteAll(File("privatekey"), fill(c.priv), 0600);
    if (c.pub) testsupport::WriteAll(File("publickey"), fill(c.pub), 0644);
    const ino_t pub_inode = c.pub ? testsupport::InodeOf(File("publickey")) : 0;
    // What an earlier run's state file held: never what the record carries afterwards.
    node = model::Node{};
    node.WG.Local.PublicKey = "from-the-state-file";
    testsupport::LogCapture cap;
    ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
    EXPECT_EQ(cap.Messages(), c.messages);
    const auto& local = node.WG.Local;
    ASSERT_EQ(local.PrivateKey.size(), 44u);
    if (c.priv) {
      EXPECT_EQ(local.PrivateKey, kPriv);
    }
    EXPECT_EQ(local.PublicKey, PubOf(local.PrivateKey));
    const std::string pub_file = ReadAll(File("publickey"));
    EXPECT_EQ(common::RemoveWhitespaces(pub_file), local.PublicKey);
    if (c.messages == std::vector<std::string>{kPrivLoaded, kPubLoaded}) {
      // An operator's matching pair: the very file, byte for byte.
      EXPECT_EQ(pub_file, fill(c.pub));
      EXPECT_EQ(testsupport::InodeOf(File("publickey")), pub_inode);
    } else {
      // Written as `wg pubkey` printed it, and a line feed.
      EXPECT_EQ(pub_file, local.PublicKey + "\n\n");
      EXPECT_EQ(ModeOf(File("publickey")), 0644);
    }
    if (auto made = cap.Find(kPubMade)) {
      EXPECT_EQ(made->Get("pubkey"), local.PublicKey);
    }
    if (auto rewritten = cap.Find(kRewritten)) {
      EXPECT_EQ(rewritten->level, agent::log::Level::Warn);
      EXPECT_EQ(rewritten->Get("file"), File("publickey"));
      EXPECT_EQ(rewritten->Get("was"), "another key");
      EXPECT_EQ(rewritten->Get("pubkey"), local.PublicKey);
    }
    // Listed for a purge only what the agent made: never an operator's private key.
    std::vector<std::string> want;
    for (const auto& name : c.listed) want.push_back(File(name));
    auto listed = agent::CreatedFiles(cfg.Paths.Data);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.value(), want);
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, local.PrivateKey));
  }
}

// A private key that was read, and a public file beside it that cannot be checked: wg fails, or
// the real wg refuses a key file that the agent reads (white space before the key). The file is
// taken as it is, after the derivation's own failure.
TEST_F(WireGuardTest, PairThatCannotBeCheckedKeepsThePublicFile) {
  struct Case {
    const char* name;
    std::string priv;
    const char* stand_in;  // nullptr: the real wg
  };
  const Case cases[] = {
      {"wg fails", std::string(kPriv) + "\n", "exit 1"},
      {"wg refuses the file", std::string(" ") + kPriv + "\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteAll(File("privatekey"), c.priv, 0600);
    testsupport::WriteAll(File("publickey"), "kept-as-is\n");
    std::optional<testsupport::FakeBin> bin;
    if (c.stand_in) {
      bin.emplace();
      bin->Script("wg", c.stand_in);
    }
    node = model::Node{};
    testsupport::LogCapture cap;
    EXPECT_EQ(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs).message(),
              "exit status 1");
    EXPECT_EQ(cap.Messages(),
              (std::vector<std::string>{"WG private key loaded", "Can't generate wireguard public key",
                                        "WG public key loaded"}));
    EXPECT_EQ(node.WG.Local.PrivateKey, kPriv);
    EXPECT_EQ(node.WG.Local.PublicKey, "kept-as-is");
    EXPECT_EQ(ReadAll(File("publickey")), "kept-as-is\n");
  }
}

// A new private key whose public key cannot be derived: the record carries no public key at all
// rather than the old key's, from the file or from the state file.
TEST_F(WireGuardTest, NewPrivateKeyWithoutItsPublicKeyCarriesNone) {
  testsupport::WriteAll(File("publickey"), "an-old-key\n");
  testsupport::FakeBin bin;
  bin.Script("wg", "[ \"$1\" = genkey ] && exec /usr/bin/wg genkey; exit 1");
  node.WG.Local.PublicKey = "an-old-key";
  testsupport::LogCapture cap;
  EXPECT_EQ(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs).message(),
            "exit status 1");
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"New wireguard private key created", "WG private key loaded",
                                      "Can't generate wireguard public key"}));
  EXPECT_EQ(node.WG.Local.PrivateKey.size(), 44u);
  EXPECT_EQ(node.WG.Local.PublicKey, "");
}

TEST_F(WireGuardTest, KeysAlreadyInMemory) {
  node.WG.Local = {.Address = "", .PublicKey = "pub", .PrivateKey = "priv"};
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"WG keys alredy loaded"});
  EXPECT_EQ(ReadAll(File("privatekey")), "<missing>");
}

TEST_F(WireGuardTest, MissingDirectory) {
  cfg.Paths.WG = dir / "absent";
  testsupport::LogCapture cap;
  auto err = agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  ASSERT_TRUE(err);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't generate wireguard private key"});
  EXPECT_EQ(cap.Find("Can't generate wireguard private key")->Get("error"), err.message());
  EXPECT_EQ(node.WG.Local.PrivateKey, "");
  EXPECT_EQ(node.WG.Local.PublicKey, "");
}

TEST_F(WireGuardTest, WgThatNeverEndsIsStoppedAtItsLimit) {
  // A wg that hangs (waiting for randomness early in a boot, say) fails key generation at its
  // limit, with the time-out's record first and the generation's own after it.
  testsupport::FakeBin bin;
  bin.Script("wg", "cut -d' ' -f5 /proc/$$/stat > \"$(dirname \"$0\")/wg.group\"; sleep 1000");
  testsupport::LogCapture cap;
  common::Error err;
  // The limit grows until wg got as far as its hang before it.
  const auto limit = testsupport::GrowLimitUntil(
      std::chrono::seconds(1), std::chrono::seconds(32), [&](std::chrono::milliseconds l) {
        ::unlink((bin / "wg.group").c_str());
        cap.Clear();
        fixed.wg_timeout = l;
        err = agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
        return testsupport::ReadPid(bin / "wg.group") > 0;
      });
  const pid_t group = testsupport::ReadPid(bin / "wg.group");
  testsupport::GroupReaper reaper(group);
  EXPECT_EQ(err.message(),
            "timed out after " + agent::log::FormatDuration(std::chrono::nanoseconds(limit).count()));  // 1s
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"Program timed out", "Can't generate wireguard private key"}));
  EXPECT_EQ(cap.Find("Program timed out")->Get("program"), "wg");
  EXPECT_EQ(cap.Find("Can't generate wireguard private key")->Get("error"), err.message());
  EXPECT_EQ(ReadAll(File("privatekey")), "<missing>");
  EXPECT_EQ(node.WG.Local.PrivateKey, "");
  ASSERT_GT(group, 0);
  EXPECT_TRUE(testsupport::GroupGone(group));
}

// A public key that cannot be derived: the real wg refuses the private key file, or a wg ends
// well but prints no key. The generation fails with its own record, writes nothing and leaves
// the field empty; WGKeysLoad hands the failure on.
TEST_F(WireGuardTest, PublicKeyThatCannotBeDerived) {
  struct Case {
    const char* name;
    const char* priv;      // privatekey's content; nullptr: no file
    const char* stand_in;  // the body of a stand-in wg; nullptr: the real one
    std::string error;
  };
  const Case cases[] = {
      {"a private key wg refuses", "garbage\n", nullptr, "exit status 1"},
      {"no private key file", nullptr, nullptr, "exit status 1"},
      {"wg ends well without output", kPriv, "exit 0", "wg pubkey printed no key"},
      {"wg prints blank lines only", kPriv, "echo; echo ' '", "wg pubkey printed no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(File("privatekey").c_str());
    ::unlink(File("publickey").c_str());
    if (c.priv) testsupport::WriteAll(File("privatekey"), c.priv, 0600);
    std::optional<testsupport::FakeBin> bin;
    if (c.stand_in) {
      bin.emplace();
      bin->Script("wg", c.stand_in);
    }
    node = model::Node{};
    node.WG.Local.PublicKey = "stale";
    testsupport::LogCapture cap;
    auto err = agent::WGPubkeyGenerate(testsupport::FilesOf(cfg), agent::Constants(), node, programs);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't generate wireguard public key"});
    auto rec = cap.Find("Can't generate wireguard public key");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, agent::log::Level::Error);
    EXPECT_EQ(rec->Get("error"), err.message());
    EXPECT_EQ(ReadAll(File("publickey")), "<missing>");
    EXPECT_EQ(node.WG.Local.PublicKey, "stale");
    if (c.priv && c.stand_in) {
      // Through the whole load: the private key is there, the public one is not made.
      node = model::Node{};
      cap.Clear();
      EXPECT_EQ(
          agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs).message(),
          c.error);
      EXPECT_EQ(cap.Messages(),
                (std::vector<std::string>{"WG private key loaded", "Can't generate wireguard public key"}));
      EXPECT_EQ(node.WG.Local.PrivateKey, kPriv);
      EXPECT_EQ(node.WG.Local.PublicKey, "");
      EXPECT_EQ(ReadAll(File("publickey")), "<missing>");
    }
  }
}

// Likewise a wg genkey that ends well without a key: no empty private key file is written.
TEST_F(WireGuardTest, PrivateKeyGenerationWithoutOutputFails) {
  testsupport::FakeBin bin;
  bin.Script("wg", "exit 0");
  testsupport::LogCapture cap;
  auto err = agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  EXPECT_EQ(err.message(), "wg genkey printed no key");
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't generate wireguard private key"});
  EXPECT_EQ(cap.Find("Can't generate wireguard private key")->Get("error"), err.message());
  EXPECT_EQ(ReadAll(File("privatekey")), "<missing>");
  EXPECT_EQ(node.WG.Local.PrivateKey, "");
}

TEST_F(WireGuardTest, UnusablePrivateKeyFileFailsToLoad) {
  for (const std::string& content :
       std::vector<std::string>{"", "\n\n", "garbage\n", std::string(kPriv).substr(0, 43) + "\n"}) {
    testsupport::WriteAll(File("privatekey"), content, 0600);
    node.WG.Local.PrivateKey = "stale";
    testsupport::LogCapture cap;
    EXPECT_TRUE(agent::WGPrivkeyLoad(testsupport::FilesOf(cfg), node)) << content;
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't read file"}) << content;
    EXPECT_EQ(node.WG.Local.PrivateKey, "") << content;
  }
}

TEST_F(WireGuardTest, UnreadableKeyFileLeavesTheFieldEmpty) {
  node.WG.Local.PublicKey = "stale";
  ASSERT_EQ(::mkdir(File("publickey").c_str(), 0755), 0);
  testsupport::LogCapture cap;
  auto err = agent::WGPubkeyLoad(testsupport::FilesOf(cfg), node);
  ASSERT_TRUE(err);
  EXPECT_EQ(node.WG.Local.PublicKey, "");
  auto rec = cap.Find("Can't read file");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("file"), File("publickey"));
}

// An empty or garbled private key (a full disk, a torn write) counts as missing: a new pair is
// made, the public key derived from it even when a public file was there.
TEST_F(WireGuardTest, UnusablePrivateKeyIsMadeAgain) {
  struct Case {
    std::string priv;
    const char* pub;
  };
  const Case cases[] = {
      {"", nullptr},
      {"garbage\n\n", nullptr},
      {"garbage\n\n", "stale-public\n\n"},
      {std::string(kPriv).substr(0, 43) + "A\n\n", ""},  // 44 characters, not a key
      {std::string(42, 'A') + "B=\n", ""},               // bits beyond the 32nd byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv);
    node = model::Node{};
    ::unlink(File("publickey").c_str());
    testsupport::WriteAll(File("privatekey"), c.priv, 0644);
    if (c.pub) testsupport::WriteAll(File("publickey"), c.pub);
    testsupport::LogCapture cap;
    ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs));
    EXPECT_EQ(cap.Messages(),
              (std::vector<std::string>{"New wireguard private key created", "WG private key loaded",
                                        "New wireguard public key created", "WG public key loaded"}));
    const auto& local = node.WG.Local;
    ASSERT_EQ(local.PrivateKey.size(), 44u);
    EXPECT_EQ(local.PublicKey, PubOf(local.PrivateKey));
    EXPECT_EQ(ReadAll(File("privatekey")), local.PrivateKey + "\n\n");
    EXPECT_EQ(ModeOf(File("privatekey")), 0600);
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, "garbage"));
  }
}

TEST_F(WireGuardTest, DirectoryNameRunsNothingElse) {
  // The commands run inside the directory, so an injected `touch pwned` would land there.
  for (const std::string& name :
       std::vector<std::string>{"a b'; touch pwned; '", "x\"$(touch pwned)`touch pwned`;touch pwned"}) {
    node = model::Node{};
    cfg.Paths.WG = dir / name;
    ASSERT_EQ(::mkdir(cfg.Paths.WG.c_str(), 0700), 0) << name;
    ASSERT_FALSE(agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs))
        << name;
    EXPECT_EQ(node.WG.Local.PublicKey, PubOf(node.WG.Local.PrivateKey)) << name;
    EXPECT_EQ(ReadAll(File("pwned")), "<missing>") << name;
  }
}

TEST_F(WireGuardTest, FillConfigTwice) {
  node.WG.Local.PrivateKey = kPriv;
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGFillConfig(testsupport::FilesOf(cfg), node));
  ASSERT_FALSE(agent::WGFillConfig(testsupport::FilesOf(cfg), node));
  EXPECT_EQ(cap.Messages(agent::log::Level::Info),
            (std::vector<std::string>{"wireguard: Config updated", "wireguard: Config up to date"}));
  EXPECT_EQ(ModeOf(File("meridane.conf")), 0600);
  EXPECT_EQ(ModeOf(File("meridane.conf.tmp")), 0600);
  EXPECT_NE(ReadAll(File("meridane.conf")).find(std::string("PrivateKey = ") + kPriv + "\n"),
            std::string::npos);
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, kPriv));
}

TEST_F(WireGuardTest, FillConfigMissingDirectory) {
  cfg.Paths.WG = dir / "absent";
  testsupport::LogCapture cap;
  auto err = agent::WGFillConfig(testsupport::FilesOf(cfg), node);
  ASSERT_TRUE(err);
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"Can't create file", "wireguard: Config updating failed"}));
  auto rec = cap.Find("wireguard: Config updating failed");
  EXPECT_EQ(rec->level, agent::log::Level::Info);
  EXPECT_EQ(rec->Get("error"), err.message());
}

}  // namespace
