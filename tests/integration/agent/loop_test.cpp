// The loop against a real HTTPS server on loopback and the test service manager, through cycles
// whose tunnel check answers: the gateway (loopback here) is pinged on a raw ICMP socket.
#include <gtest/gtest.h>

#include "agent/loop_fixture.h"
#include "support/devfiles_env.h"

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
                // The server's record is the one taken in at approval: nothing new to write.
                "Node data from server", "Node state after update from server", "State updating OK",
                "Player config OK", "Tunnel OK", "Cicle finished"}));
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

TEST_F(LoopServerTest, UnchangedServerDataWritesNoFile) {
  // A steady node's fetch: the record as it was and the same renderings. Nothing is written: not
  // the state file, not the configuration files, not the renderings beside them.
  RunCycles(model::ACTIVATED, 1);
  ASSERT_EQ(Count(cap_.Messages(), "Node data from server"), 1);
  const std::vector<std::string> files = {"wg/meridane.conf",     "wg/meridane.conf.tmp",
                                          "stunnel/stunnel.conf", "stunnel/stunnel.conf.tmp",
                                          "vistrel/vistrel.ini",  "vistrel/vistrel.ini.tmp"};
  std::vector<std::pair<ino_t, int64_t>> before;
  for (const auto& f : files)
    before.emplace_back(testsupport::InodeOf(dir_.Path(f)), testsupport::MtimeNanosOf(dir_.Path(f)));

  cap_.Clear();
  RunCycles(model::ACTIVATED, 1);
  auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 1u);
  EXPECT_EQ(
      LoopRecords(cycles[0]),
      (std::vector<std::string>{"Main running", "Status posting OK", "Status getting OK",
                                "Node data from server", "Node state after update from server",
                                "State updating OK", "Player config OK", "Tunnel OK", "Cicle finished"}));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(testsupport::InodeOf(dir_.Path(files[i])), before[i].first) << files[i];
    EXPECT_EQ(testsupport::MtimeNanosOf(dir_.Path(files[i])), before[i].second) << files[i];
  }

  // Data that changes the record is written at once, as before.
  {
    std::lock_guard<std::mutex> lock(mu_);
    local_address_ = "127.0.0.2";
  }
  cap_.Clear();
  RunCycles(model::ACTIVATED, 1);
  cycles = Cycles();
  ASSERT_GE(cycles.size(), 1u);
  EXPECT_EQ(Count(cycles[0], "State dumped"), 1);
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("127.0.0.2"), std::string::npos);
  EXPECT_NE(Slurp(dir_.Path("wg/meridane.conf.tmp")).find("Address = 127.0.0.2\n"), std::string::npos);
}

}  // namespace
