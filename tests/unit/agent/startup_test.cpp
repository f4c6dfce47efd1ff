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
  testsupport::LogCapture cap_;
};

TEST_F(PrepareTest, FirstStartBuildsTheRecordFromTheConfiguration) {
  agent::Prepare(r_);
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
    agent::Prepare(r_);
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

TEST_F(PrepareTest, FailedShowingIsLoggedAndStartUpGoesOn) {
  dir_.SetFbiExit(3);
  agent::Prepare(r_);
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
  agent::Prepare(r_);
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
  agent::Prepare(r_);
  int failures = 0;
  for (const auto& r : cap_.Records()) failures += r.msg == "Token loading failed";
  EXPECT_EQ(failures, 2);
  std::lock_guard<std::mutex> lock(r_.lock);
  EXPECT_TRUE(r_.node.Token.empty());
  EXPECT_FALSE(Exists(dir_.Data("token")));
}

}  // namespace
