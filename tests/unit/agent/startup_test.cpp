#include <gtest/gtest.h>

#include <string>

#include "agent/startup.h"
#include "agent/state.h"
#include "config/config.h"
#include "log/log.h"
#include "support/lifecycle_env.h"
#include "support/log_capture.h"

namespace {

using namespace lifecycle_test;

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAgent(r_, dir_, "api.test"); }
  void TearDown() override { EndSignalTask(); }

  int CountAlreadySetWithout(const std::string& attr_key) const {
    int n = 0;
    for (const auto& r : cap_.Records()) n += r.msg == "Already set" && r.attrs.empty() && !r.Has(attr_key);
    return n;
  }

  AgentDir dir_;
  agent::Records r_;
  // The programs' owner of the test's thread, which runs the preparation as the main task would.
  agent::Programs programs_{&r_.stop};
  testsupport::LogCapture cap_;
};

TEST_F(PrepareTest, FirstStartBuildsTheRecordFromTheConfiguration) {
  agent::Prepare(r_, programs_);
  {
    std::lock_guard<std::mutex> lock(r_.lock);
    EXPECT_EQ(r_.node.Api, "api.test");
    EXPECT_EQ(r_.node.Screen.Api, "media.test");
    EXPECT_EQ(r_.node.Screen.Version, 3);
    EXPECT_EQ(r_.node.Status, model::NEW);
    EXPECT_EQ(r_.node.Type, "kiosk");
    EXPECT_EQ(r_.node.Version, VELLAMOR_VERSION);
    EXPECT_EQ(r_.node.Stunnel.Config, dir_.Path("stunnel"));
    EXPECT_EQ(r_.node.UUID.size(), 36u);
    EXPECT_EQ(r_.node.Token.size(), 25u);
    EXPECT_FALSE(r_.node.Hostname.empty());
    EXPECT_FALSE(r_.node.WG.Local.PublicKey.empty());
    EXPECT_GT(r_.node.Uptime.Agent, 0);
  }
  auto loaded = cap_.Find("State loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->level, agent::log::Level::Debug);
  EXPECT_EQ(loaded->Get("status"), "NEW");
  EXPECT_TRUE(dir_.FbiRan());
  EXPECT_FALSE(cap_.Find("ID showing error"));
  EXPECT_FALSE(cap_.Find("Node configured, ID not showed"));
  // No UUID file yet: the load fails and a new one is made and kept.
  EXPECT_TRUE(cap_.Find("UUID loading failed"));
  EXPECT_TRUE(cap_.Find("UUID created"));
  EXPECT_EQ(Slurp(dir_.Data("uuid")), r_.node.UUID + "\n");
  EXPECT_TRUE(Exists(dir_.Data("token")));
  EXPECT_TRUE(Exists(dir_.Path("wg/privatekey")));
  // The first write of the state file is the loop's.
  EXPECT_FALSE(Exists(dir_.Data("state.json")));
}

TEST_F(PrepareTest, StoredStatusDecidesWhetherTheIdIsShown) {
  struct Case {
    int stored;
    const char* name;  // in "State loaded"
    bool shown;
    bool taken;  // the file is taken (a status no version writes makes it damaged)
  };
  const Case cases[] = {
      {6, "ACTIVATED", false, true}, {3, "APPROVED", false, true}, {2, "WAITING", true, true},
      {1, "SETUPPED", true, true},   {7, "BANNED", false, true},   {9, "NEW", true, false},
      {-1, "NEW", true, false},      {99, "NEW", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    AgentDir dir;
    ResetAgent(r_, dir, "api.test");
    cap_.Clear();
    Spit(dir.Data("state.json"),
         "{\"uuid\":\"0190a0b0-0000-7000-8000-000000000001\",\"token\":\"abcdefghijklmnopqrstuvwxy\","
         "\"type\":\"old-type\",\"version\":\"1.0.0\",\"api\":\"stored.test\","
         "\"stunnel\":{\"config\":\"/old/stunnel\"},\"screen\":{\"api\":\"old-media\",\"version\":9},"
         "\"status\":" +
             std::to_string(c.stored) + "}",
         0600);
    agent::Prepare(r_, programs_);
    std::lock_guard<std::mutex> lock(r_.lock);
    auto loaded = cap_.Find("State loaded");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Get("status"), c.name);
    EXPECT_EQ(dir.FbiRan(), c.shown);
    EXPECT_EQ(cap_.Find("Node configured, ID not showed").has_value(), !c.shown);
    EXPECT_EQ(cap_.Find("State file refused").has_value(), !c.taken);
    EXPECT_EQ(r_.node.Status, c.taken ? model::NodeStatus{c.stored} : model::NEW);
    // Stored values win over step 5 (the address only once registered); the configuration wins
    // over the file afterwards.
    const bool registered = c.taken && c.stored >= 2;
    EXPECT_EQ(r_.node.Api, registered ? "stored.test" : "api.test");
    EXPECT_EQ(r_.node.Screen.Api, c.taken ? "old-media" : "media.test");
    EXPECT_EQ(r_.node.Screen.Version, c.taken ? 9 : 3);
    EXPECT_EQ(r_.node.Type, "kiosk");
    EXPECT_EQ(r_.node.Version, VELLAMOR_VERSION);
    EXPECT_EQ(r_.node.Stunnel.Config, dir.Path("stunnel"));
    // A damaged file still keeps the node's identity.
    EXPECT_EQ(r_.node.UUID, "0190a0b0-0000-7000-8000-000000000001");
    EXPECT_EQ(r_.node.Token, "abcdefghijklmnopqrstuvwxy");
  }
}

// Before registration the configured address is the one used (an operator's fix takes effect);
// once registered the stored one wins, and a configured one set aside is named.
TEST_F(PrepareTest, TheServerInUseAndWhereItCameFrom) {
  struct Case {
    const char* name;
    std::string state;  // state.json, "" for none
    std::string configured;
    std::string want;
    const char* from;  // "" when there is no server
    bool set_aside;
  };
  const auto stored = [](int status, const std::string& api) {
    return "{\"status\":" + std::to_string(status) + ",\"api\":\"" + api + "\"}";
  };
  const Case cases[] = {
      {"first start", "", "manage.test", "manage.test", "configuration", false},
      {"not registered, fixed in agent.ini", stored(1, "manage.invalid"), "manage.test", "manage.test",
       "configuration", false},
      {"registered, agent.ini elsewhere", stored(2, "moved.test:8443"), "manage.test", "moved.test:8443",
       "state file", true},
      {"active, agent.ini agrees", stored(6, "manage.test"), "manage.test", "manage.test", "state file",
       false},
      {"no address at all", "", "", "", "", false},
      {"not registered, address removed", stored(1, "manage.test"), "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir dir;
    ResetAgent(r_, dir, c.configured);
    r_.config_path = dir.Path("agent.ini");
    if (!c.state.empty()) Spit(dir.Data("state.json"), c.state, 0600);
    cap_.Clear();
    agent::Prepare(r_, programs_);
    std::lock_guard<std::mutex> lock(r_.lock);
    EXPECT_EQ(r_.node.Api, c.want);
    const auto in_use = cap_.Find("Server in use");
    const auto none = cap_.Find("No server address");
    if (*c.from != '\0') {
      ASSERT_TRUE(in_use);
      EXPECT_EQ(in_use->level, agent::log::Level::Info);
      EXPECT_EQ(in_use->Get("server"), c.want);
      EXPECT_EQ(in_use->Get("from"), c.from);
      EXPECT_FALSE(none);
    } else {
      EXPECT_FALSE(in_use);
      ASSERT_TRUE(none);
      EXPECT_EQ(none->level, agent::log::Level::Info);
      EXPECT_EQ(none->Get("file"), r_.config_path);
      EXPECT_EQ(none->Get("key"), "[api] api");
    }
    const auto aside = cap_.Find("Configured server set aside");
    ASSERT_EQ(aside.has_value(), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(aside->level, agent::log::Level::Warn);
      EXPECT_EQ(aside->Get("server"), c.want);
      EXPECT_EQ(aside->Get("configured"), c.configured);
    }
    EndSignalTask();
  }
}

TEST_F(PrepareTest, FailedShowingIsLoggedAndStartUpGoesOn) {
  dir_.SetFbiExit(3);
  agent::Prepare(r_, programs_);
  auto err = cap_.Find("ID showing error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->level, agent::log::Level::Error);
  EXPECT_FALSE(err->Get("error").empty());
  EXPECT_TRUE(dir_.FbiRan());
  std::lock_guard<std::mutex> lock(r_.lock);
  EXPECT_GT(r_.node.Uptime.Agent, 0);
}

TEST_F(PrepareTest, LoadedUuidIsKeptAndTokenIsSetOnce) {
  Spit(dir_.Data("uuid"), "  0190a0b0-0000-7000-8000-0000000000aa \n");
  Spit(dir_.Data("state.json"), "{\"token\":\"abcdefghijklmnopqrstuvwxy\"}", 0600);
  agent::Prepare(r_, programs_);
  std::lock_guard<std::mutex> lock(r_.lock);
  EXPECT_EQ(r_.node.UUID, "0190a0b0-0000-7000-8000-0000000000aa");
  EXPECT_FALSE(cap_.Find("UUID created"));
  // UUIDSet would have said "Already set" with the UUID.
  for (const auto& r : cap_.Records()) EXPECT_FALSE(r.msg == "Already set" && r.Has("UUID"));
  // TokenSet found the stored token once.
  EXPECT_EQ(CountAlreadySetWithout("hostname"), 1);
}

TEST_F(PrepareTest, FailingTokenSetIsTriedTwice) {
  // The flag asks for a token file that is not there: both attempts fail.
  Spit(dir_.Path("settings/token"), "");
  agent::Prepare(r_, programs_);
  int failures = 0;
  for (const auto& r : cap_.Records()) failures += r.msg == "Token loading failed";
  EXPECT_EQ(failures, 2);
  std::lock_guard<std::mutex> lock(r_.lock);
  EXPECT_TRUE(r_.node.Token.empty());
  EXPECT_FALSE(Exists(dir_.Data("token")));
}

// The limits the records carry are the ones start-up's programs get: a key generation and an ID
// viewer that hang are stopped at the test's limits, not at the defaults.
TEST_F(PrepareTest, StartUpProgramsGetTheRecordsLimits) {
  Spit(dir_.Path("bin/wg"), "#!/bin/sh\nexec sleep 1000\n", 0755);
  Spit(dir_.Path("bin/fbi"), "#!/bin/sh\nexec sleep 1000\n", 0755);
  r_.fixed.wg_timeout = std::chrono::milliseconds(1500);
  r_.fixed.fbi_timeout = std::chrono::milliseconds(2500);
  agent::Prepare(r_, programs_);
  std::vector<std::string> timed_out;
  for (const auto& r : cap_.Records())
    if (r.msg == "Program timed out") timed_out.push_back(r.Get("program") + " " + r.Get("limit"));  // ns
  EXPECT_EQ(timed_out, (std::vector<std::string>{"wg 1500000000", "fbi 2500000000"}));
  const auto shown = cap_.Find("ID showing error");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Get("error"), "timed out after 2.5s");
}

}  // namespace
