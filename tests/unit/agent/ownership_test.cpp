// The node's data directory as the agent holds it: the lock taken and moved, and the list of the
// files the agent made (seeded on an older version's node, kept by every writer).
#include "agent/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/start_checks.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "device/player.h"
#include "device/stunnel.h"
#include "device/templates.h"
#include "device/wireguard.h"
#include "files/created_files.h"
#include "support/lifecycle_env.h"
#include "support/local_fs.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace lifecycle_test;

// A key pair as `wg` makes it (the public key is never checked against the private one).
constexpr const char* kOwnPriv = "UHBnZ2xfTW5vdGFyZWFsa2V5Zm9ydGVzdGluZzAwMEg=";
constexpr const char* kOwnPub = "b3BlcmF0b3Itb3duLXB1YmxpYy1rZXktZm9yLXRlc3Q=";

std::vector<std::string> Listed(const std::string& data_dir) {
  auto got = agent::CreatedFiles(data_dir);
  return got.ok() ? got.value() : std::vector<std::string>{"<error: " + got.err().message() + ">"};
}

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAgent(r_, dir_, "api.test"); }
  void TearDown() override { EndSignalTask(); }

  AgentDir dir_;
  agent::Records r_;
  // The programs' owner of the test's thread, which runs the preparation as the main task would.
  agent::Programs programs_{&r_.stop};
  testsupport::LogCapture cap_;
};

TEST_F(OwnershipTest, DataDirectoryMustBeThere) {
  Spit(dir_.Path("plain"), "x");
  // The layouts an operator or another user may leave; the modes set past the umask.
  const auto made = [&](const std::string& rel, mode_t mode) {
    ::mkdir(dir_.Path(rel).c_str(), 0700);
    ::chmod(dir_.Path(rel).c_str(), mode);
    return dir_.Path(rel);
  };
  const std::string open = made("open", 0777), group = made("group", 0770), sticky = made("sticky", 01777);
  const std::string below_open = made("open/data", 0700), below_sticky = made("sticky/data", 0700);
  ASSERT_EQ(::symlink(dir_.Path("data").c_str(), dir_.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("data").c_str(), dir_.Path("open/link").c_str()), 0);
  const std::string rule =
      "; the data directory and every directory above it must belong to " +
      std::string(::geteuid() == 0 ? "root" : "root or uid " + std::to_string(::geteuid())) +
      " and be writable by no other user";
  struct Case {
    std::string data, want;
  };
  const Case cases[] = {
      {dir_.Path("data"), ""},
      {"", ""},  // the files lie in the root directory then
      {dir_.Path("none"), "stat " + dir_.Path("none") + ": No such file or directory"},
      {dir_.Path("plain"), dir_.Path("plain") + ": not a directory"},
      {open, open + " is writable by its group and others (mode 0777)" + rule},
      {group, group + " is writable by its group (mode 0770)" + rule},
      // The sticky bit keeps others from renaming what is not theirs, not from adding files.
      {sticky, sticky + " is writable by its group and others (mode 1777)" + rule},
      {below_open, open + " is writable by its group and others (mode 0777) without the sticky bit" + rule},
      {below_sticky, ""},
      {dir_.Path("link"), ""},
      // Whoever can write the directory holding a link can point it elsewhere.
      {dir_.Path("open/link"),
       open + " is writable by its group and others (mode 0777) without the sticky bit" + rule},
  };
  for (const auto& c : cases) {
    r_.config.Paths.Data = c.data;
    EXPECT_EQ(agent::DataDirectoryCheck(r_.config).message(), c.want) << c.data;
  }
}

// A node an older version set up has files but no list: the first start of this version lists
// what that version made, and only what is there. That version wrote a key as wg printed it and a
// line feed more, psk.txt as one identity line, its renderings under its first line; a key pair
// or psk.txt an operator placed has another form and stays off the list (a purge leaves it).
TEST_F(OwnershipTest, TheListIsSeededOnceOnAnOlderVersionsNode) {
  const std::string agent_priv = std::string(kOwnPriv) + "\n\n";
  const std::string agent_pub = std::string(kOwnPub) + "\n\n";
  const std::string agent_psk = "0b6f1c1e-7d1a-4c39-9c0e-2f5b1a8d3e44:" + std::string(64, 'a') + "\n";
  const std::string rendered = "# Filled by vellamor-agent\n[x]\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> present;  // relative to the AgentDir, content
    std::string list_before;                                   // "" for no list
    bool lock_before;
    std::vector<std::string> want;  // listed afterwards, relative
    bool begun;
  };
  const std::vector<std::pair<std::string, std::string>> older = {{"data/uuid", "x\n"},
                                                                  {"data/token", "x\n"},
                                                                  {"data/state.json", "{}\n"},
                                                                  {"wg/privatekey", agent_priv},
                                                                  {"wg/publickey", agent_pub},
                                                                  {"wg/meridane.conf", rendered},
                                                                  {"stunnel/psk.txt", agent_psk},
                                                                  {"stunnel/stunnel.conf", rendered},
                                                                  {"vistrel/vistrel.ini", rendered}};
  const Case cases[] = {
      {"older version's active node",
       older,
       "",
       false,
       {"data/uuid", "data/token", "data/state.json", "data/uuid.png", "wg/privatekey", "wg/publickey",
        "wg/meridane.conf", "stunnel/psk.txt", "stunnel/stunnel.conf", "vistrel/vistrel.ini",
        "data/agent.lock"},
       true},
      {"older version's node before approval",
       {{"data/uuid", "x\n"},
        {"data/token", "x\n"},
        {"wg/privatekey", agent_priv},
        {"wg/publickey", agent_pub}},
       "",
       false,
       {"data/uuid", "data/token", "data/uuid.png", "wg/privatekey", "wg/publickey", "data/agent.lock"},
       true},
      // `wg genkey | tee privatekey | wg pubkey > publickey`: one line feed each.
      {"operator's own key pair and files",
       {{"data/uuid", "x\n"},
        {"data/state.json", "{}\n"},
        {"wg/privatekey", std::string(kOwnPriv) + "\n"},
        {"wg/publickey", std::string(kOwnPub) + "\n"},
        {"wg/meridane.conf", "[Interface]\n"},
        {"stunnel/psk.txt", "node:secret\n"},
        {"stunnel/stunnel.conf", "; mine\n"}},
       "",
       false,
       {"data/uuid", "data/state.json", "data/uuid.png", "data/agent.lock"},
       true},
      {"a key file past its form",
       {{"data/uuid", "x\n"}, {"wg/privatekey", agent_priv + "\n"}},
       "",
       false,
       {"data/uuid", "data/uuid.png", "data/agent.lock"},
       true},
      {"fresh install", {}, "", false, {"data/agent.lock"}, false},
      {"list already kept",
       {{"data/uuid", "x\n"}, {"wg/privatekey", agent_priv}},
       "data/uuid\n",
       false,
       {"data/uuid", "data/agent.lock"},
       false},
      {"this version ran before", {{"data/uuid", "x\n"}, {"wg/privatekey", agent_priv}}, "", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir dir;
    ResetAgent(r_, dir, "api.test");
    for (const auto& [p, text] : c.present) Spit(dir.Path(p), text, 0600);
    if (!c.list_before.empty())
      Spit(dir.Data("created-files"), dir.Path(c.list_before.substr(0, c.list_before.size() - 1)) + "\n",
           0600);
    if (c.lock_before) Spit(dir.Data("agent.lock"), "", 0600);
    cap_.Clear();
    agent::NodeFiles lock;
    ASSERT_EQ(lock.Take(r_.config, r_.fixed).outcome, agent::LockAttempt::Outcome::kHeld);
    std::vector<std::string> want;
    for (const auto& p : c.want) want.push_back(dir.Path(p));
    EXPECT_EQ(Listed(dir.Path("data")), want);
    EXPECT_EQ(cap_.Find("Created-files list begun").has_value(), c.begun);
    if (c.begun) {
      EXPECT_EQ(cap_.Find("Created-files list begun")->Get("files"), std::to_string(c.want.size() - 1));
    }
  }
}

// The release before this one listed whatever key pair it found on an even older node: while
// the list is that release's (no report of this one on it), a listed key file in another form
// than the agent's is taken off, and purge leaves it. The agent's own stay listed.
TEST_F(OwnershipTest, AnOlderReleasesListLosesAnOperatorsKeyPair) {
  const std::string agent_priv = std::string(kOwnPriv) + "\n\n";
  const std::string agent_pub = std::string(kOwnPub) + "\n\n";
  const std::string own_priv = std::string(kOwnPriv) + "\n";
  const std::string own_pub = std::string(kOwnPub) + "\n";
  struct Case {
    const char* name;
    std::string priv, pub;
    bool reported;                  // this release listed its last report
    std::vector<std::string> kept;  // listed afterwards, relative
  };
  const Case cases[] = {
      {"operator's pair", own_priv, own_pub, false, {"data/uuid", "data/agent.lock"}},
      {"agent's pair",
       agent_priv,
       agent_pub,
       false,
       {"data/uuid", "wg/privatekey", "wg/publickey", "data/agent.lock"}},
      {"operator's private key, agent's public key",
       own_priv,
       agent_pub,
       false,
       {"data/uuid", "wg/publickey", "data/agent.lock"}},
      {"this release's list",
       own_priv,
       own_pub,
       true,
       {"data/uuid", "wg/privatekey", "wg/publickey", "data/agent.lock", "data/last-report"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir dir;
    ResetAgent(r_, dir, "api.test");
    Spit(dir.Data("uuid"), "x\n", 0600);
    Spit(dir.Path("wg/privatekey"), c.priv, 0600);
    Spit(dir.Path("wg/publickey"), c.pub, 0644);
    Spit(dir.Data("agent.lock"), "", 0600);
    std::string list;
    for (const char* p : {"data/uuid", "wg/privatekey", "wg/publickey", "data/agent.lock"})
      list += dir.Path(p) + "\n";
    if (c.reported) list += dir.Path("data/last-report") + "\n";
    Spit(dir.Data("created-files"), list, 0600);
    cap_.Clear();
    agent::NodeFiles files;
    ASSERT_EQ(files.Take(r_.config, r_.fixed).outcome, agent::LockAttempt::Outcome::kHeld);
    std::vector<std::string> want;
    for (const auto& p : c.kept) want.push_back(dir.Path(p));
    EXPECT_EQ(Listed(dir.Path("data")), want);
    EXPECT_EQ(Count(cap_.Messages(), "Own key file left off the created-files list"),
              c.reported ? 0 : 4 - static_cast<int>(c.kept.size()));
    // The files themselves are untouched.
    EXPECT_EQ(Slurp(dir.Path("wg/privatekey")), c.priv);
    EXPECT_EQ(Slurp(dir.Path("wg/publickey")), c.pub);
  }
}

// A reload checks the data directory it would move to as a start would: one the start refuses,
// or one another agent holds, is refused with the start's own line and the lock stays; a free one
// takes the lock along.
TEST_F(OwnershipTest, AReloadThatMovesTheDataDirectoryTakesTheLockAlong) {
  ::mkdir(dir_.Path("moved").c_str(), 0700);
  ::mkdir(dir_.Path("taken").c_str(), 0700);
  ::mkdir(dir_.Path("open").c_str(), 0700);
  ::chmod(dir_.Path("open").c_str(), 0777);
  agent::NodeFiles other;
  {
    agent::ConfigAgent cfg = r_.config;
    cfg.Paths.Data = dir_.Path("taken");
    ASSERT_EQ(other.Take(cfg, r_.fixed).outcome, agent::LockAttempt::Outcome::kHeld);
  }
  ASSERT_EQ(r_.files.Take(r_.config, r_.fixed).outcome, agent::LockAttempt::Outcome::kHeld);
  const std::string first = dir_.Data("agent.lock");
  struct Case {
    const char* name;
    std::string data;
    std::string refused;  // the start's line; "" when the reload may go on
    std::string record;   // "" for none
    std::string held_after;
  };
  const std::string rule =
      "; the data directory and every directory above it must belong to " +
      std::string(::geteuid() == 0 ? "root" : "root or uid " + std::to_string(::geteuid())) +
      " and be writable by no other user";
  const Case cases[] = {
      {"unchanged", dir_.Path("data"), "", "", first},
      {"missing", dir_.Path("gone"),
       "Data directory problem: stat " + dir_.Path("gone") + ": No such file or directory", "", first},
      {"others can write it", dir_.Path("open"),
       "Data directory problem: " + dir_.Path("open") + " is writable by its group and others (mode 0777)" +
           rule,
       "", first},
      {"another agent's", dir_.Path("taken"),
       "Agent already running: pid " + std::to_string(::getpid()) + " holds " + dir_.Path("taken/agent.lock"),
       "", first},
      {"free", dir_.Path("moved"), "", "Agent lock moved", dir_.Path("moved/agent.lock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::ConfigAgent next = r_.config;
    next.Paths.Data = c.data;
    cap_.Clear();
    const std::vector<std::string> before = testsupport::ListDir(c.data);
    EXPECT_EQ(agent::ReloadRefusal(r_, next), c.refused);
    EXPECT_EQ(r_.files.lock_path(), c.held_after);
    // Nothing is made in a place that is refused.
    if (!c.refused.empty()) {
      EXPECT_EQ(testsupport::ListDir(c.data), before);
    }
    if (c.record.empty()) {
      EXPECT_TRUE(cap_.Records().empty());
      continue;
    }
    ASSERT_EQ(cap_.Messages(), std::vector<std::string>{c.record});
    EXPECT_EQ(cap_.Records()[0].level, agent::log::Level::Info);
    EXPECT_EQ(cap_.Records()[0].Get("file"), c.data + "/agent.lock");
  }
  // The old place is free once the lock has moved.
  agent::NodeLock again;
  EXPECT_EQ(again.Take(first).outcome, agent::LockAttempt::Outcome::kHeld);
}

// A start lists the identity it makes, and the keys only when it made them: an operator's own
// key pair stays theirs, and a purge leaves it.
TEST_F(OwnershipTest, AStartListsWhatItMadeAndNotAnOperatorsKeys) {
  for (bool own_keys : {false, true}) {
    SCOPED_TRACE(own_keys);
    AgentDir dir;
    ResetAgent(r_, dir, "api.test");
    if (own_keys) {
      Spit(dir.Path("wg/privatekey"), std::string(kOwnPriv) + "\n", 0644);  // narrowed, still theirs
      Spit(dir.Path("wg/publickey"), std::string(kOwnPub) + "\n", 0644);
    }
    agent::Prepare(r_, programs_);
    r_.signal_task.End();
    std::vector<std::string> want = {dir.Data("uuid"), dir.Data("token")};
    if (!own_keys) {
      want.push_back(dir.Path("wg/privatekey"));
      want.push_back(dir.Path("wg/publickey"));
    }
    EXPECT_EQ(Listed(dir.Path("data")), want);
    if (own_keys) {
      EXPECT_EQ(r_.node.WG.Local.PrivateKey, kOwnPriv);
    }
    EndSignalTask();
  }
}

// Every writer lists its file before it writes it: a write that fails still leaves it listed,
// as a crash between the two would.
TEST_F(OwnershipTest, EveryWriterListsItsFileFirst) {
  model::Node& node = r_.node;
  node.UUID = "0190a5e4-7c2b-7def-8a3b-0123456789ab";
  node.Token = "abc";
  node.WG.Local.PrivateKey = kOwnPriv;
  node.Stunnel.Config = r_.config.Paths.Stunnel;
  ::mkdir(dir_.Data("state.json").c_str(), 0700);  // the state file cannot be written
  agent::StateDump(testsupport::FilesOf(r_.config), node);
  EXPECT_TRUE(cap_.Find("Can't dump state"));
  ASSERT_FALSE(agent::WGFillConfig(testsupport::FilesOf(r_.config), node));
  ASSERT_FALSE(agent::StunnelFillConfig(testsupport::FilesOf(r_.config), node));
  // The account may be missing: the file is written.
  (void)agent::StunnelFillPSK(testsupport::FilesOf(r_.config), node, r_.psk_written);
  (void)agent::PlayerConfigFill(testsupport::FilesOf(r_.config, r_.fixed), r_.fixed,
                                node);  // no service manager: the file stays
  // A rendering nobody lists (tests, tools) stays off the list.
  ASSERT_TRUE(agent::UpdateConfig(node, dir_.Path("elsewhere.conf"), "vistrel").ok());
  EXPECT_EQ(Listed(dir_.Path("data")),
            (std::vector<std::string>{dir_.Data("state.json"), dir_.Path("wg/meridane.conf"),
                                      dir_.Path("stunnel/stunnel.conf"), dir_.Path("stunnel/psk.txt"),
                                      dir_.Path("vistrel/vistrel.ini")}));
  EXPECT_TRUE(Exists(dir_.Path("wg/meridane.conf.tmp")));
  EXPECT_FALSE(cap_.Find("Created-files list not updated"));
}

TEST_F(OwnershipTest, AFailureToListIsToldOnceAndTheFileStillMade) {
  r_.config.Paths.Data = dir_.Path("gone");  // the list cannot be kept here
  model::Node& node = r_.node;
  node.WG.Local.PrivateKey = kOwnPriv;
  ASSERT_FALSE(agent::WGFillConfig(testsupport::FilesOf(r_.config), node));
  EXPECT_TRUE(Exists(dir_.Path("wg/meridane.conf")));
  const auto recs = cap_.Records();
  int warned = 0;
  for (const auto& rec : recs) {
    if (rec.msg != "Created-files list not updated") continue;
    ++warned;
    EXPECT_EQ(rec.level, agent::log::Level::Warn);
    EXPECT_EQ(rec.Get("file"), dir_.Path("wg/meridane.conf"));
    EXPECT_NE(rec.Get("error").find("No such file or directory"), std::string::npos) << rec.Get("error");
  }
  EXPECT_EQ(warned, 1);
}

}  // namespace
