// The loop against a real HTTPS server on loopback and the test service manager, through cycles
// whose tunnel check answers: the gateway (loopback here) is pinged on a raw ICMP socket.
#include <gtest/gtest.h>

#include "agent/loop_fixture.h"

namespace {

using namespace looptest;

TEST_F(LoopServerTest, NewNodeApprovedAtOnceIsActiveInTheSecondCycle) {
  RunCycles(model::NEW, 3);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 3u);
  EXPECT_EQ(LoopRecords(cycles[0]),
            (std::vector<std::string>{"Main running", "State dumped", "Node wait approving", "State dumped",
                                      "State dumped", "Node approved", "Cicle finished"}));
  EXPECT_EQ(LoopRecords(cycles[1]),
            (std::vector<std::string>{
                "Main running", "State dumped", "Node connected", "State dumped", "Node configured",
                "State dumped", "Node activated", "Status posting OK", "Status getting OK",
                "Node data from server", "Node state after update from server", "State dumped",
                "State updating OK", "Player config OK", "Tunnel OK", "Cicle finished"}));
  EXPECT_EQ(LoopRecords(cycles[2]),
            (std::vector<std::string>{"Main running", "Status posting OK", "Tunnel OK", "Cicle finished"}));
  const auto counters = Counters();
  EXPECT_EQ(std::vector<std::string>(counters.begin(), counters.begin() + 3),
            (std::vector<std::string>{"6", "7", "1"}));
  EXPECT_EQ(Requests("PUT"), 1);
  EXPECT_EQ(Requests("GET"), 2);
  EXPECT_EQ(r_.node.Status, model::ACTIVATED);
  EXPECT_EQ(r_.node.ID, 42u);
  EXPECT_EQ(r_.node.Screen.Api, "media.server");
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": 6"), std::string::npos);
  EXPECT_NE(Slurp(dir_.Path("wg/meridane.conf")), "<missing>");
  EXPECT_NE(Slurp(dir_.Path("stunnel/stunnel.conf")), "<missing>");
  EXPECT_NE(Slurp(dir_.Path("vistrel/vistrel.ini")), "<missing>");
  // The data records show the record without its secrets.
  const auto data = cap_.Find("Node state after update from server");
  ASSERT_TRUE(data);
  EXPECT_NE(data->Get("data").find("media.server"), std::string::npos);
  EXPECT_EQ(data->Get("data").find("abcdefghijklmnopqrstuvwxy"), std::string::npos);
}

TEST_F(LoopServerTest, ActiveNodeFetchesEverySixthCycle) {
  RunCycles(model::ACTIVATED, 8);
  const auto counters = Counters();
  ASSERT_GE(counters.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(counters.begin(), counters.begin() + 8),
            (std::vector<std::string>{"6", "1", "2", "3", "4", "5", "6", "1"}));
  const auto cycles = Cycles();
  for (size_t i = 0; i < 8; ++i) {
    const bool fetch = i == 0 || i == 6;
    EXPECT_EQ(Count(cycles[i], "Status posting OK"), 1) << i;
    EXPECT_EQ(Count(cycles[i], "Status getting OK"), fetch ? 1 : 0) << i;
    EXPECT_EQ(Count(cycles[i], "Player config OK"), fetch ? 1 : 0) << i;
    EXPECT_EQ(Count(cycles[i], "Tunnel OK"), 1) << i;
  }
  EXPECT_EQ(gets_.load(), static_cast<int>(Count(cap_.Messages(), "Status getting OK")));
  // The player restarts only when its file changed: once.
  int player_restarts = 0;
  for (const auto& u : manager_.RestartedUnits()) player_restarts += u.rfind("vistrel.service", 0) == 0;
  EXPECT_EQ(player_restarts, 1);
}

TEST_F(LoopServerTest, FailedFetchSkipsTheRestAndIsTriedAgain) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    failing_gets_ = 2;
  }
  RunCycles(model::ACTIVATED, 4);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 4u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(LoopRecords(cycles[i]),
              (std::vector<std::string>{"Main running", "Status posting OK", "Cicle finished"}))
        << i;
  EXPECT_EQ(Count(cycles[2], "Status getting OK"), 1);
  EXPECT_EQ(Count(cycles[2], "Tunnel OK"), 1);
  const auto counters = Counters();
  EXPECT_EQ(std::vector<std::string>(counters.begin(), counters.begin() + 4),
            (std::vector<std::string>{"6", "7", "8", "1"}));
}

TEST_F(LoopServerTest, FetchWithoutNodeDataRefreshesOnlyThePlayer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    no_node_ = true;
  }
  RunCycles(model::ACTIVATED, 2);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(LoopRecords(cycles[0]),
            (std::vector<std::string>{"Main running", "Status posting OK", "Status getting OK",
                                      "Player config OK", "Tunnel OK", "Cicle finished"}));
  EXPECT_EQ(Counters()[1], "1");
  EXPECT_FALSE(Exists(dir_.Path("wg/meridane.conf")));
  EXPECT_FALSE(Exists(dir_.Path("stunnel/stunnel.conf")));
}

// A failing server is given room: after three failed exchanges its requests wait, growing, while
// every cycle still looks after the tunnel; the log says so once, and once when it answers again.
TEST_F(LoopServerTest, AFailingServerIsGivenRoomWhileTheTunnelIsWatched) {
  r_.fixed.backoff_cap = std::chrono::milliseconds(400);
  std::atomic<bool> failing{true};
  {
    std::lock_guard<std::mutex> lock(mu_);
    special_ = [&failing](const clienttest::Seen&, httplib::Response& res) {
      if (!failing.load()) return false;
      res.status = 500;
      res.set_content(R"({"status":"error","message":"down"})", "application/json");
      return true;
    };
  }
  Start(model::ACTIVATED);
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Server request deferred") >= 5; }));
  failing = false;
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Server answers again") >= 1; }));
  const int after = Count(cap_.Messages(), "Cicle finished");
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= after + 2; }));
  agent::done.TryPut(true);
  runner_.join();

  const auto cycles = Cycles();
  int deferred_cycles = 0;
  for (const auto& c : cycles) {
    if (Count(c, "Server request deferred") == 0) continue;
    ++deferred_cycles;
    // Only the server's requests wait: the tunnel is checked as in every active cycle, and no
    // failure is logged for a request that was not made.
    EXPECT_EQ(Count(c, "Tunnel OK"), 1);
    EXPECT_LE(Count(c, "Status posting failed") + Count(c, "Status posting OK"), 1);
  }
  EXPECT_GE(deferred_cycles, 5);
  int paused = 0, again = 0;
  for (const auto& rec : cap_.Records()) {
    if (rec.msg == "Server requests paused" && rec.level == agent::log::Level::Warn) ++paused;
    if (rec.msg == "Server answers again") ++again;
  }
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(again, 1);
  // Back to the rhythm: the last cycles report again.
  EXPECT_EQ(Count(cycles.back(), "Status posting OK") + Count(cycles[cycles.size() - 2], "Status posting OK"),
            2);
}

}  // namespace
