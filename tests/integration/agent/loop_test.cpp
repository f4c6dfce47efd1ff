// The loop against a real HTTPS server on loopback and the test service manager, through cycles
// whose tunnel check answers: the gateway (loopback here) is pinged on a raw ICMP socket.
#include <gtest/gtest.h>

#include "agent/loop_fixture.h"
#include "support/devfiles_env.h"
#include "support/supervision_netns.h"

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

// A dual-stack tunnel address list: the active node pings the gateway from its IPv4 address and
// finds the tunnel up, cycle after cycle, without restarting anything. Everything runs in a
// network namespace of the test's own that holds the gateway's and the node's addresses.
TEST_F(LoopServerTest, DualStackTunnelAddressPingsFromItsIPv4Address) {
  const std::string list = "10.99.0.7/32, fd00:99::7/128";
  r_.fixed.tunnel_gateway = agent::Constants{}.tunnel_gateway;
  std::vector<std::string> sources;
  ASSERT_FALSE(supervision_test::InNetns({{r_.fixed.tunnel_gateway, "10.99.0.7"}, false}, [&] {
    // The server answers in the namespace too.
    server_ = std::make_unique<clienttest::HttpsServer>(*ca_);
    ASSERT_GT(server_->port(), 0);
    api_ = "127.0.0.1:" + std::to_string(server_->port());
    r_.config.API.API = api_;
    server_->Handle([this](const clienttest::Seen& req, httplib::Response& res) { Answer(req, res); });
    {
      std::lock_guard<std::mutex> lock(mu_);
      put_api_ = api_;
      local_address_ = list;
    }
    supervision_test::EchoWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    RunCycles(model::ACTIVATED, 4);
    sources = watcher.Sources();
    server_.reset();
  }));
  EXPECT_EQ(r_.node.WG.Local.Address, list);
  EXPECT_EQ(r_.node.Status, model::ACTIVATED);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Count(cycles[i], "Tunnel OK"), 1) << i;
    EXPECT_EQ(Count(cycles[i], "WG ping failed, repair started"), 0) << i;
  }
  EXPECT_FALSE(cap_.Find("No IPv4 tunnel address, the kernel picks the ping source"));
  ASSERT_FALSE(sources.empty());
  for (const auto& s : sources) EXPECT_EQ(s, "10.99.0.7");
  for (const auto& u : manager_.RestartedUnits()) EXPECT_EQ(u.rfind("vistrel.service", 0), 0u) << u;
}

// An active node whose server record would render a WireGuard file wg refuses (an empty
// endpoint) refuses the record whole: its working files and its record stay as they are. Before
// approval the same record is taken as it comes, approval included.
TEST_F(LoopServerTest, RecordThatWouldSpoilTheTunnelFilesIsRefused) {
  RunCycles(model::ACTIVATED, 1);
  const std::string conf = Slurp(dir_.Path("wg/meridane.conf"));
  ASSERT_NE(conf.find("Endpoint = 127.0.0.1:51820\n"), std::string::npos) << conf;
  const std::string stunnel = Slurp(dir_.Path("stunnel/stunnel.conf"));
  const model::Node before = r_.node;

  server_->Handle([this](const clienttest::Seen& req, httplib::Response& res) {
    Answer(req, res);
    const std::string working = "\"endpoint\":\"127.0.0.1:51820\"";
    const size_t at = res.body.find(working);
    if (at != std::string::npos) res.body.replace(at, working.size(), "\"endpoint\":\"\"");
  });
  cap_.Clear();
  RunCycles(model::ACTIVATED, 1);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 1u);
  EXPECT_EQ(
      LoopRecords(cycles[0]),
      (std::vector<std::string>{"Main running", "Status posting OK", "Status getting OK",
                                "Server data refused", "Player config OK", "Tunnel OK", "Cicle finished"}));
  const auto rec = cap_.Find("Server data refused");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  EXPECT_EQ(rec->Get("field"), "wg.server.endpoint");
  EXPECT_EQ(rec->Get("error"), "wg.server.endpoint: is empty: WireGuard refuses an empty Endpoint");
  EXPECT_EQ(Slurp(dir_.Path("wg/meridane.conf")), conf);
  EXPECT_EQ(Slurp(dir_.Path("stunnel/stunnel.conf")), stunnel);
  // The state file is written again at the stop, with the same record.
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"endpoint\": \"127.0.0.1:51820\""), std::string::npos);
  EXPECT_EQ(r_.node.WG.Server.Endpoint, "127.0.0.1:51820");
  EXPECT_TRUE(r_.node.Equal(before));

  // A waiting node takes it, and the approval with it.
  cap_.Clear();
  RunCycles(model::WAITING, 1);
  EXPECT_FALSE(cap_.Find("Server data refused"));
  EXPECT_EQ(r_.node.Status, model::APPROVED);
  EXPECT_EQ(r_.node.WG.Server.Endpoint, "");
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

// A server that has just failed the status report (an error code, or an answer that stops after
// its head) is not asked for the fetch in the same cycle: the tunnel is looked after as in every
// cycle, and the fetch, still due, comes with the next report that goes through.
TEST_F(LoopServerTest, AFailedReportDefersTheFetchToTheNextCycle) {
  r_.fixed.http_exchange_timeout = std::chrono::seconds(2);
  const clienttest::HttpsServer* server = server_.get();
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
    const char* report;  // the loop's record of the report
  };
  const Case cases[] = {
      {"an error code",
       [](httplib::Response& res) {
         res.status = 500;
         res.set_content(R"({"status":"error","message":"down"})", "application/json");
       },
       "Status posting OK"},
      {"a head and then silence",
       [server](httplib::Response& res) {
         res.status = 202;
         res.set_chunked_content_provider("application/octet-stream", [server](size_t, httplib::DataSink&) {
           server->HoldUntilStopped(std::chrono::seconds(30));
           return false;
         });
       },
       "Status posting failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> posts{0};
    {
      std::lock_guard<std::mutex> lock(mu_);
      special_ = [&posts, &c](const clienttest::Seen& req, httplib::Response& res) {
        if (req.method != "POST" || posts.fetch_add(1) > 0) return false;
        c.answer(res);
        return true;
      };
    }
    cap_.Clear();
    const int gets_before = Requests("GET");
    RunCycles(model::ACTIVATED, 2);
    {
      std::lock_guard<std::mutex> lock(mu_);
      special_ = nullptr;
    }
    const auto cycles = Cycles();
    ASSERT_GE(cycles.size(), 2u);
    EXPECT_EQ(LoopRecords(cycles[0]),
              (std::vector<std::string>{"Main running", c.report, "Tunnel OK", "Cicle finished"}));
    EXPECT_EQ(Count(cycles[1], "Status posting OK"), 1);
    EXPECT_EQ(Count(cycles[1], "Status getting OK"), 1);
    EXPECT_EQ(Count(cycles[1], "Tunnel OK"), 1);
    EXPECT_EQ(Requests("GET"), gets_before + 1);
    const auto counters = Counters();
    EXPECT_EQ(std::vector<std::string>(counters.begin(), counters.begin() + 2),
              (std::vector<std::string>{"6", "7"}));
  }
}

}  // namespace
