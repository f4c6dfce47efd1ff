/*
 * Runs agent::Run on a thread of its own and judges it by the messages it logs, the state left in
 * NodeState and the text of state.json. Start fills the shared state before the thread exists, the
 * test waits for "Cicle finished" messages, then puts a stop request into agent::done and joins.
 * Only after the join are the state and the file read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/log.h"
#include "agent/loop.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "support/lifecycle_env.h"

namespace {

using namespace lifecycle_test;

// The main loop on its own (no signal task): the test puts the stop request itself.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndSignalTask();
    ResetAgent(dir_, "127.0.0.1:" + std::to_string(ClosedPort()));
  }
  // A test that failed early leaves the thread running, and destroying a joinable std::thread ends
  // the process, so it is stopped and joined here. Clearing done keeps an unused request from
  // stopping the next test's loop.
  void TearDown() override {
    if (runner_.joinable()) {
      agent::done.TryPut(true);
      runner_.join();
    }
    agent::done.Clear();
  }

  void Start(model::NodeStatus status) {
    agent::NodeState.Status = status;
    agent::NodeState.Api = agent::Config.API.API;
    agent::NodeState.UUID = "0190a0b0-0000-7000-8000-000000000001";
    agent::NodeState.Token = "abcdefghijklmnopqrstuvwxy";
    runner_ = std::thread([] { agent::Run(); });
  }
  // Lets `cycles` cycles finish, then stops the loop and waits for it.
  void RunCycles(model::NodeStatus status, int cycles) {
    Start(status);
    ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= cycles; }));
    agent::done.TryPut(true);
    runner_.join();
  }
  // Messages of each cycle, from "Main running" up to and including "Cicle finished".
  std::vector<std::vector<std::string>> Cycles() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : cap_.Messages()) {
      if (m == "Main running") out.emplace_back();
      // Messages before the first "Main running" and after a "Cicle finished" belong to no cycle
      // and are dropped, so the exit messages do not show up in the last group.
      if (!out.empty() && (out.back().empty() || out.back().back() != "Cicle finished")) out.back().push_back(m);
    }
    return out;
  }

  AgentDir dir_;
  agent::log::Capture cap_;
  std::thread runner_;
};

TEST_F(LoopTest, StatusesWithoutWorkLogOnlyTheCycle) {
  struct Case {
    model::NodeStatus status;
    std::vector<std::string> cycle;
  };
  const Case cases[] = {
      {model::BANNED, {"Main running", "Cicle finished"}},
      {8, {"Main running", "Unknown status", "Cicle finished"}},
      {-1, {"Main running", "Unknown status", "Cicle finished"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Without this, the finished cycles of the previous case would satisfy the wait in RunCycles
    // at once.
    cap_.Clear();
    RunCycles(c.status, 3);
    const auto cycles = Cycles();
    ASSERT_GE(cycles.size(), 3u);
    // The last group is left out of the comparison, since the stop request can arrive while it is
    // running.
    for (size_t i = 0; i + 1 < cycles.size(); ++i) EXPECT_EQ(cycles[i], c.cycle) << i;
    for (const auto& r : cap_.Records()) {
      if (r.msg != "Unknown status") continue;
      EXPECT_EQ(r.level, agent::log::Level::Warn);
      EXPECT_EQ(r.Get("status"), std::to_string(c.status));
    }
    EXPECT_EQ(agent::NodeState.Status, c.status);
    EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": " + std::to_string(c.status)), std::string::npos);
  }
}

TEST_F(LoopTest, CounterStartsAtSixAndGrowsWhileNotActive) {
  RunCycles(model::BANNED, 3);
  std::vector<std::string> counters;
  for (const auto& r : cap_.Records())
    if (r.msg == "Main running") {
      counters.push_back(r.Get("cicle"));
      EXPECT_EQ(r.level, agent::log::Level::Debug);
      EXPECT_TRUE(r.Has("uptime_agent"));
      EXPECT_TRUE(r.Has("uptime_system"));
    }
  ASSERT_GE(counters.size(), 3u);
  EXPECT_EQ(counters[0], "6");
  EXPECT_EQ(counters[1], "7");
  EXPECT_EQ(counters[2], "8");
}

TEST_F(LoopTest, NewNodeWithoutServerStaysSetuppedAndRetriesEveryCycle) {
  RunCycles(model::NEW, 3);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 3u);
  // First cycle: NEW is written as SETUPPED before the registration is tried.
  EXPECT_LT(IndexOf(cycles[0], "State dumped"), IndexOf(cycles[0], "Node registering failed"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Count(cycles[i], "Node registering failed"), 1) << i;
    EXPECT_EQ(Count(cycles[i], "Node wait approving"), 0) << i;
  }
  // The state is written when the status changes from NEW to SETUPPED; later failed attempts
  // change nothing and write nothing.
  EXPECT_EQ(Count(cycles[1], "State dumped"), 0);
  for (const auto& r : cap_.Records())
    if (r.msg == "Node registering failed") {
      EXPECT_EQ(r.level, agent::log::Level::Debug);
      EXPECT_FALSE(r.Get("error").empty());
    }
  EXPECT_EQ(agent::NodeState.Status, model::SETUPPED);
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": 1"), std::string::npos);
}

TEST_F(LoopTest, StopDuringThePauseIsSeenAfterItAndWritesTheState) {
  agent::Fixed().cycle_pause = std::chrono::milliseconds(300);
  Start(model::BANNED);
  // Waiting for the end of the first cycle puts the request inside the 300 ms pause. The bound
  // below is 250 ms because noticing the message takes some of that time.
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= 1; }));
  const auto asked = std::chrono::steady_clock::now();
  agent::done.TryPut(true);
  runner_.join();
  // The pause is not cut short (a lower bound only: a sleep never ends early).
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(250));
  const auto msgs = cap_.Messages();
  EXPECT_EQ(Count(msgs, "Main running"), 1);
  const int end = IndexOf(msgs, "Exiting main loop");
  ASSERT_GT(end, 0);
  // Exactly one message follows the exit message: its index is end, so the total is end + 2.
  EXPECT_EQ(msgs.size(), static_cast<size_t>(end + 2));
  EXPECT_EQ(msgs.back(), "State dumped");
  EXPECT_EQ(cap_.Find("Exiting main loop")->level, agent::log::Level::Info);
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": 7"), std::string::npos);
  // The loop has taken the request out of done, so none is left over.
  EXPECT_FALSE(agent::TakeStopRequest());
}

}  // namespace
