// The hangup re-read never takes what the next start would refuse: a data directory that is
// missing, that others can write, or that another agent holds leaves the agent with its
// configuration, its lock and its node, and the reason stays in the status text until a re-read
// passes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/loop.h"
#include "agent/notify.h"
#include "agent/ownership.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "support/lifecycle_env.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace lifecycle_test;

constexpr char kOwnUuid[] = "0190a5e4-7c2b-7def-8a3b-000000000001";
constexpr char kOtherUuid[] = "0190a5e4-7c2b-7def-8a3b-000000000002";

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgent(r_, dir_, "api.test");
    r_.config_path = dir_.Path("agent.ini");
    // This node, running: its record, its lock.
    r_.node.UUID = kOwnUuid;
    r_.node.Token = "own-token-own-token-own-t";
    r_.node.Status = model::ACTIVATED;
    r_.node.Api = "api.test";
    agent::StateDump(testsupport::FilesOf(r_.config), r_.node);
    ASSERT_EQ(r_.files.Take(r_.config, r_.fixed).outcome, agent::LockAttempt::Outcome::kHeld);
  }
  void TearDown() override { EndSignalTask(); }

  // Another node's data directory with its record, at `rel` with `mode`.
  std::string OtherNode(const std::string& rel, mode_t mode) const {
    const std::string data = dir_.Path(rel);
    ::mkdir(data.c_str(), 0700);
    agent::ConfigAgent cfg = r_.config;
    cfg.Paths.Data = data;
    model::Node other;
    other.UUID = kOtherUuid;
    other.Token = "other-token-other-token-o";
    other.Status = model::ACTIVATED;
    other.Api = "other.test";
    agent::StateDump(testsupport::FilesOf(cfg), other);
    ::chmod(data.c_str(), mode);
    return data;
  }
  // agent.ini naming `data`, with a relay service name to tell whether the file was taken.
  void WriteConfig(const std::string& data, const std::string& relay) const {
    std::string ini = dir_.Ini("api.test", "debug", data);
    ini.replace(ini.find("test-udp2tcp"), std::string("test-udp2tcp").size(), relay);
    Spit(r_.config_path, ini);
  }
  std::string Status() const { return agent::notify::StatusText(agent::StatusView(r_)); }

  AgentDir dir_;
  agent::Records r_;
  testsupport::LogCapture cap_;
};

TEST_F(ReloadTest, WhatAStartRefusesIsRefusedAndTheAgentGoesOnAsItWas) {
  const std::string own_data = dir_.Path("data");
  const std::string own_lock = dir_.Data("agent.lock");
  const std::string missing = dir_.Path("gone");
  const std::string open = OtherNode("open", 0777);
  const std::string held = OtherNode("held", 0700);
  agent::NodeLock other_agent;
  ASSERT_EQ(other_agent.Take(held + "/agent.lock").outcome, agent::LockAttempt::Outcome::kHeld);
  const std::string rule =
      "; the data directory and every directory above it must belong to " +
      std::string(::geteuid() == 0 ? "root" : "root or uid " + std::to_string(::geteuid())) +
      " and be writable by no other user";
  struct Case {
    const char* name;
    std::string data;
    std::string why;
  };
  const Case cases[] = {
      {"missing", missing, "Data directory problem: stat " + missing + ": No such file or directory"},
      {"others can write it", open,
       "Data directory problem: " + open + " is writable by its group and others (mode 0777)" + rule},
      {"another agent holds it", held,
       "Agent already running: pid " + std::to_string(::getpid()) + " holds " + held + "/agent.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.data, "spare-udp2tcp");
    cap_.Clear();
    agent::ReRead(r_);
    // Once, at ERROR, naming the file and the start's own line.
    ASSERT_EQ(cap_.Messages(agent::log::Level::Error), std::vector<std::string>{"Reload refused"});
    EXPECT_EQ(cap_.Find("Reload refused")->Get("path"), r_.config_path);
    EXPECT_EQ(cap_.Find("Reload refused")->Get("error"), c.why);
    // Nothing of the file is taken, and the node stays this one.
    EXPECT_EQ(r_.config.Paths.Data, own_data);
    EXPECT_EQ(r_.config.Service.Udp2Tcp, "test-udp2tcp");
    EXPECT_EQ(r_.node.UUID, kOwnUuid);
    EXPECT_EQ(r_.node.Api, "api.test");
    EXPECT_EQ(r_.files.lock_path(), own_lock);
    EXPECT_FALSE(cap_.Find("Server in use"));
    // The status keeps the reason.
    const std::string status = Status();
    EXPECT_EQ(status.substr(status.find(" \u00b7 reload refused: ")), " \u00b7 reload refused: " + c.why)
        << status;
  }
  // No lock was made in a refused place.
  EXPECT_FALSE(Exists(open + "/agent.lock"));

  // A re-read that passes takes the file and clears the reason.
  WriteConfig(own_data, "spare-udp2tcp");
  cap_.Clear();
  agent::ReRead(r_);
  EXPECT_TRUE(cap_.Messages(agent::log::Level::Error).empty());
  EXPECT_EQ(r_.config.Service.Udp2Tcp, "spare-udp2tcp");
  EXPECT_EQ(r_.node.UUID, kOwnUuid);
  EXPECT_EQ(r_.reload_refused, "");
  EXPECT_EQ(Status().find("reload refused"), std::string::npos) << Status();
}

// A free directory that a start would take is taken, with the lock (as before).
TEST_F(ReloadTest, AFreeDataDirectoryIsTakenWithTheLock) {
  const std::string moved = OtherNode("moved", 0700);
  WriteConfig(moved, "test-udp2tcp");
  cap_.Clear();
  agent::ReRead(r_);
  EXPECT_TRUE(cap_.Messages(agent::log::Level::Error).empty());
  EXPECT_TRUE(cap_.Find("Agent lock moved"));
  EXPECT_EQ(r_.config.Paths.Data, moved);
  EXPECT_EQ(r_.files.lock_path(), moved + "/agent.lock");
  EXPECT_EQ(r_.node.UUID, kOtherUuid);
}

}  // namespace
