// The real binary under real signals: start-up, hangup re-read, stop by interrupt or terminate
// (a stop ends the binary's pause between cycles at once).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "log/log.h"
#include "support/lifecycle_env.h"

namespace {

using namespace lifecycle_test;

class AgentBinaryTest : public ::testing::Test {
 protected:
  AgentDir dir_;
  std::string config_ = dir_.Path("agent.ini");
  std::string api_ = "127.0.0.1:" + std::to_string(ClosedPort());

  // Generous: the binary spreads its first cycle over up to one pause (10 s) after a start-up
  // that runs wg and convert, on a machine that may be loaded or emulated.
  bool Logged(const AgentProcess& p, const std::string& msg, int times = 1) const {
    return WaitFor([&] { return Count(Messages(p.Output()), msg) >= times; }, std::chrono::seconds(120));
  }
};

TEST_F(AgentBinaryTest, StartsReReadsOnHangupAndStopsOnSignal) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::filesystem::remove(dir_.Data("state.json"));
    Spit(config_, dir_.Ini(api_, "debug"));
    AgentProcess agent(config_, dir_.Path("out.log"), dir_.SearchPath());
    ASSERT_GT(agent.pid(), 0);
    ASSERT_TRUE(Logged(agent, "Cicle finished")) << agent.Output() << agent.Errors();
    const std::string loaded = LineOf(agent.Output(), "State loaded");
    EXPECT_NE(loaded.find("level=DEBUG"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(" status=NEW"), std::string::npos) << loaded;
    EXPECT_EQ(Slurp(dir_.Data("uuid")).size(), 37u);
    EXPECT_EQ(Slurp(dir_.Data("token")).size(), 26u);
    EXPECT_TRUE(Exists(dir_.Path("wg/privatekey")));

    // A new log level read on hangup does not change the level in force.
    Spit(config_, dir_.Ini(api_, "error"));
    agent.Signal(SIGHUP);
    ASSERT_TRUE(Logged(agent, "Re-read configs")) << agent.Output();
    EXPECT_NE(LineOf(agent.Output(), "Signal received").find(" signal=hangup"), std::string::npos);

    agent.Signal(signo);
    ASSERT_TRUE(Logged(agent, "Exiting singnal handler")) << agent.Output();
    // The task has ended: these are caught and dropped.
    agent.Signal(SIGHUP);
    agent.Signal(SIGINT);
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(), 0) << agent.Output() << agent.Errors();

    const std::string out = agent.Output();
    const auto msgs = Messages(out);
    EXPECT_EQ(Count(msgs, "Signal received"), 2) << out;
    EXPECT_EQ(Count(msgs, "Re-read configs"), 1);
    const int handler_end = IndexOf(msgs, "Exiting singnal handler");
    const int loop_end = IndexOf(msgs, "Exiting main loop", handler_end);
    ASSERT_GT(loop_end, handler_end) << out;
    // The final state write is a DEBUG record: the level from the start still holds.
    EXPECT_EQ(IndexOf(msgs, "State dumped", loop_end), loop_end + 1) << out;
    EXPECT_EQ(msgs.back(), "Stopped");
    EXPECT_NE(out.find(std::string(" signal=") + agent::log::SignalName(signo)), std::string::npos);
    EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": 1"), std::string::npos);
  }
}

TEST_F(AgentBinaryTest, FailedReReadEndsTheProcessWithStatusOne) {
  Spit(config_, dir_.Ini(api_, "debug"));
  AgentProcess agent(config_, dir_.Path("out.log"), dir_.SearchPath());
  ASSERT_TRUE(Logged(agent, "Cicle finished")) << agent.Output() << agent.Errors();
  std::filesystem::remove(config_);
  agent.Signal(SIGHUP);
  ASSERT_EQ(agent.Wait(std::chrono::seconds(5)), 1) << agent.Output();
  const auto msgs = Messages(agent.Output());
  EXPECT_EQ(Count(msgs, "Reading config failed"), 1);
  EXPECT_EQ(Count(msgs, "Stopped"), 0);
  EXPECT_EQ(Count(msgs, "Exiting main loop"), 0);
}

}  // namespace
