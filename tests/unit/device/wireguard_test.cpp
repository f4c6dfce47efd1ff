#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "config/config.h"
#include "device/wireguard.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "support/process_group.h"
#include "system/command.h"

namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

// A fixed key pair, as `wg` derives it.
constexpr const char* kPriv = "UHBnZ2xfTW5vdGFyZWFsa2V5Zm9ydGVzdGluZzAwMEg=";

std::string PubOf(const std::string& priv) {
  const agent::Constants fixed;
  auto res = agent::RunCommand("printf '%s\\n' " + agent::ShellQuote(priv) + " | wg pubkey",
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
};

TEST_F(WireGuardTest, EmptyDirectoryMakesBothKeys) {
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node));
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

TEST_F(WireGuardTest, BothFilesPresentRunNoCommand) {
  // The public text is not what wg derives from the private key, so any command run would show.
  testsupport::WriteAll(File("privatekey"), std::string(" ") + kPriv + "\n\n", 0600);
  testsupport::WriteAll(File("publickey"), "not-a-pubkey\n\n");
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node));
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"WG private key loaded", "WG public key loaded"}));
  EXPECT_EQ(node.WG.Local.PrivateKey, kPriv);
  EXPECT_EQ(node.WG.Local.PublicKey, "not-a-pubkey");
}

TEST_F(WireGuardTest, OnlyPublicKeyMissingIsDerived) {
  testsupport::WriteAll(File("privatekey"), std::string(kPriv) + "\n\n", 0600);
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node));
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"WG private key loaded", "New wireguard public key created",
                                      "WG public key loaded"}));
  EXPECT_EQ(node.WG.Local.PrivateKey, kPriv);
  EXPECT_EQ(node.WG.Local.PublicKey, PubOf(kPriv));
  EXPECT_EQ(ReadAll(File("privatekey")), std::string(kPriv) + "\n\n");
  EXPECT_EQ(ReadAll(File("publickey")), PubOf(kPriv) + "\n\n");
}

TEST_F(WireGuardTest, OnlyPrivateKeyMissingKeepsThePublicFile) {
  testsupport::WriteAll(File("publickey"), "kept-as-is\n\n");
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node));
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"New wireguard private key created",
                                                      "WG private key loaded", "WG public key loaded"}));
  EXPECT_EQ(node.WG.Local.PrivateKey.size(), 44u);
  EXPECT_EQ(node.WG.Local.PublicKey, "kept-as-is");
  EXPECT_EQ(ReadAll(File("publickey")), "kept-as-is\n\n");
  EXPECT_EQ(ModeOf(File("privatekey")), 0600);
}

TEST_F(WireGuardTest, KeysAlreadyInMemory) {
  node.WG.Local = {.Address = "", .PublicKey = "pub", .PrivateKey = "priv"};
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node));
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"WG keys alredy loaded"});
  EXPECT_EQ(ReadAll(File("privatekey")), "<missing>");
}

TEST_F(WireGuardTest, MissingDirectory) {
  cfg.Paths.WG = dir / "absent";
  testsupport::LogCapture cap;
  auto err = agent::WGKeysLoadOrGenerate(cfg, fixed, node);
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
  const auto limit = testsupport::GrowLimitUntil(std::chrono::seconds(1), std::chrono::seconds(32),
                                                 [&](std::chrono::milliseconds l) {
                                                   ::unlink((bin / "wg.group").c_str());
                                                   cap.Clear();
                                                   fixed.wg_timeout = l;
                                                   err = agent::WGKeysLoadOrGenerate(cfg, fixed, node);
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
    auto err = agent::WGPubkeyGenerate(cfg, agent::Constants(), node);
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
      EXPECT_EQ(agent::WGKeysLoadOrGenerate(cfg, fixed, node).message(), c.error);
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
  auto err = agent::WGKeysLoadOrGenerate(cfg, fixed, node);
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
    EXPECT_TRUE(agent::WGPrivkeyLoad(cfg, node)) << content;
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't read file"}) << content;
    EXPECT_EQ(node.WG.Local.PrivateKey, "") << content;
  }
}

TEST_F(WireGuardTest, UnreadableKeyFileLeavesTheFieldEmpty) {
  node.WG.Local.PublicKey = "stale";
  ASSERT_EQ(::mkdir(File("publickey").c_str(), 0755), 0);
  testsupport::LogCapture cap;
  auto err = agent::WGPubkeyLoad(cfg, node);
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
    ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node));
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
    ASSERT_FALSE(agent::WGKeysLoadOrGenerate(cfg, fixed, node)) << name;
    EXPECT_EQ(node.WG.Local.PublicKey, PubOf(node.WG.Local.PrivateKey)) << name;
    EXPECT_EQ(ReadAll(File("pwned")), "<missing>") << name;
  }
}

TEST_F(WireGuardTest, FillConfigTwice) {
  node.WG.Local.PrivateKey = kPriv;
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::WGFillConfig(cfg, node));
  ASSERT_FALSE(agent::WGFillConfig(cfg, node));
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
  auto err = agent::WGFillConfig(cfg, node);
  ASSERT_TRUE(err);
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"Can't create file", "wireguard: Config updating failed"}));
  auto rec = cap.Find("wireguard: Config updating failed");
  EXPECT_EQ(rec->level, agent::log::Level::Info);
  EXPECT_EQ(rec->Get("error"), err.message());
}

}  // namespace
