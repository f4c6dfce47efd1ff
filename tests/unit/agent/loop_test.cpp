#include "agent/loop_fixture.h"
#include "common/clock.h"
#include "support/node_files_env.h"

namespace {

using namespace looptest;

TEST_F(LoopTest, StatusesWithoutWorkLogOnlyTheCycle) {
  struct Case {
    model::NodeStatus status;
    std::vector<std::string> cycle;
  };
  const Case cases[] = {
      {model::BANNED, {"Main running", "Cicle finished"}},
      {model::NodeStatus{8}, {"Main running", "Unknown status", "Cicle finished"}},
      {model::NodeStatus{-1}, {"Main running", "Unknown status", "Cicle finished"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    cap_.Clear();
    RunCycles(c.status, 3);
    const auto cycles = Cycles();
    ASSERT_GE(cycles.size(), 3u);
    for (size_t i = 0; i + 1 < cycles.size(); ++i) EXPECT_EQ(cycles[i], c.cycle) << i;
    for (const auto& r : cap_.Records()) {
      if (r.msg != "Unknown status") continue;
      EXPECT_EQ(r.level, agent::log::Level::Warn);
      EXPECT_EQ(r.Get("status"), std::to_string(model::StatusNumber(c.status)));
      // The number itself, not the status name.
      ASSERT_EQ(r.attrs.size(), 1u);
      EXPECT_EQ(r.attrs[0].kind, agent::log::Kind::Int);
    }
    EXPECT_EQ(r_.node.Status, c.status);
    EXPECT_NE(
        Slurp(dir_.Data("state.json")).find("\"status\": " + std::to_string(model::StatusNumber(c.status))),
        std::string::npos);
  }
}

TEST_F(LoopTest, CounterStartsAtSixAndGrowsWhileNotActive) {
  RunCycles(model::BANNED, 3);
  std::vector<std::string> counters;
  for (const auto& r : cap_.Records())
    if (r.msg == "Main running") {
      counters.push_back(r.Get("cicle"));
      EXPECT_EQ(r.level, agent::log::Level::Debug);
      // Keys in this order; the uptimes are written as durations (1m0.5s), not as numbers.
      ASSERT_EQ(r.attrs.size(), 3u);
      const std::pair<const char*, agent::log::Kind> expected[] = {
          {"cicle", agent::log::Kind::Int},
          {"uptime_agent", agent::log::Kind::Duration},
          {"uptime_system", agent::log::Kind::Duration}};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.attrs[i].key, expected[i].first);
        EXPECT_EQ(r.attrs[i].kind, expected[i].second) << expected[i].first;
      }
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
  EXPECT_EQ(Count(cycles[1], "State dumped"), 0);
  for (const auto& r : cap_.Records())
    if (r.msg == "Node registering failed") {
      EXPECT_EQ(r.level, agent::log::Level::Debug);
      EXPECT_FALSE(r.Get("error").empty());
    }
  EXPECT_EQ(r_.node.Status, model::SETUPPED);
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": 1"), std::string::npos);
}

// A stop must not wait out the pause (every restart and upgrade would): it ends the pause at
// once, and the loop leaves with the same records and the same last state write.
TEST_F(LoopTest, StopDuringThePauseEndsItAndWritesTheState) {
  // Far longer than any test may run: only the stop can end this pause.
  r_.fixed.cycle_pause = std::chrono::hours(1);
  Start(model::BANNED);
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= 1; }));
  agent::done.TryPut(true);
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "State dumped") >= 1; }, std::chrono::seconds(60)));
  runner_.join();
  const auto msgs = cap_.Messages();
  EXPECT_EQ(Count(msgs, "Main running"), 1);
  const int end = IndexOf(msgs, "Exiting main loop");
  ASSERT_GT(end, 0);
  EXPECT_EQ(msgs.size(), static_cast<size_t>(end + 2));
  EXPECT_EQ(msgs.back(), "State dumped");
  EXPECT_EQ(cap_.Find("Exiting main loop")->level, agent::log::Level::Info);
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": 7"), std::string::npos);
  EXPECT_FALSE(agent::TakeStopRequest());
}

// Devices started together begin their cycles spread out: the first cycle waits a random share
// of the spread, and a stop meanwhile is taken by it as ever.
TEST_F(LoopTest, TheFirstCycleWaitsARandomShareOfTheSpread) {
  r_.fixed.start_spread = std::chrono::hours(1);
  Start(model::BANNED);
  // Only a stop ends a spread this long; the first cycle then only takes the request.
  agent::done.TryPut(true);
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "State dumped") >= 1; }, std::chrono::seconds(60)));
  runner_.join();
  EXPECT_EQ(Count(cap_.Messages(), "Main running"), 0);
  EXPECT_EQ(Count(cap_.Messages(), "Exiting main loop"), 1);
}

// ---------------------------------------------------------------------------------------------
// The loop against a real HTTPS server on loopback and the test service manager.

TEST_F(LoopServerTest, RegistrationMovesToTheAddressTheServerHandsOver) {
  struct Case {
    const char* name;
    std::string handed;  // in the 201 answer
    std::string next;    // where the next call goes
  };
  const std::string other = "localhost:" + std::to_string(server_->port());
  const Case cases[] = {{"new address", other, other}, {"no address", "", api_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      put_api_ = c.handed;
    }
    cap_.Clear();
    const size_t before = server_->Requests().size();
    RunCycles(model::NEW, 1);
    const auto seen = server_->Requests();
    ASSERT_GE(seen.size(), before + 2);
    EXPECT_EQ(seen[before].method, "PUT");
    EXPECT_EQ(seen[before].Header("Host"), api_);
    EXPECT_EQ(seen[before + 1].method, "GET");
    EXPECT_EQ(seen[before + 1].Header("Host"), c.next);
  }
}

// A server that could not take the registration does not know the node: it stays SETUPPED and
// registers again at the next cycle; any other answer moves it on as before.
TEST_F(LoopServerTest, RegistrationNotTakenIsTriedAgainNextCycle) {
  std::atomic<int> puts{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    special_ = [&puts](const clienttest::Seen& req, httplib::Response& res) {
      if (req.method != "PUT" || puts.fetch_add(1) >= 2) return false;
      res.status = 500;
      res.set_content(R"({"status":"error","message":"database unavailable"})", "application/json");
      return true;
    };
  }
  RunCycles(model::NEW, 3);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Count(cycles[i], "Node registering failed"), 1) << i;
    EXPECT_EQ(Count(cycles[i], "Node wait approving"), 0) << i;
  }
  EXPECT_EQ(Count(cycles[2], "Node wait approving"), 1);
  EXPECT_EQ(Requests("PUT"), 3);
  EXPECT_GE(r_.node.Status, model::WAITING);
}

// A server that lost the node answers every poll 404: said once at WARN, not every cycle.
TEST_F(LoopServerTest, AnUnknownNodeIsToldOnce) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    no_node_ = true;
  }
  RunCycles(model::WAITING, 4);
  std::vector<agent::log::Record> told;
  for (const auto& rec : cap_.Records())
    if (rec.msg == "Server does not know the node") told.push_back(rec);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, agent::log::Level::Warn);
  EXPECT_EQ(told[0].Get("uuid"), r_.node.UUID);
  EXPECT_EQ(Requests("GET"), 4);
  EXPECT_EQ(r_.node.Status, model::WAITING);
}

// Without a server address nobody is asked: no request, no error, the node waits in SETUPPED.
TEST_F(LoopServerTest, NoServerAddressSendsNothing) {
  r_.config.API.API = "";
  r_.node.Api = "";
  r_.node.Status = model::NEW;
  r_.node.UUID = "0190a0b0-0000-7000-8000-000000000001";
  r_.node.Token = "abcdefghijklmnopqrstuvwxy";
  runner_ = std::thread([this] {
    // The loop's thread is its main task: the owner of the programs is made there.
    agent::Programs programs(&r_.stop);
    agent::Run(r_, programs);
  });
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= 4; }));
  agent::done.TryPut(true);
  runner_.join();
  EXPECT_TRUE(server_->Requests().empty());
  for (const auto& rec : cap_.Records())
    EXPECT_EQ(static_cast<int>(rec.level) <= static_cast<int>(agent::log::Level::Info), true) << rec.msg;
  EXPECT_EQ(r_.node.Status, model::SETUPPED);
}

// A Retry-After is honoured, and no longer: the pause ends when the wait does, so the node asks
// again as soon as it may, not up to a pause later.
TEST_F(LoopServerTest, TheNextRequestGoesWhenRetryAfterEnds) {
  r_.fixed.cycle_pause = std::chrono::hours(1);  // only the wait's end can bring the next cycle
  std::atomic<int> answered{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    special_ = [&answered](const clienttest::Seen&, httplib::Response& res) {
      if (answered.fetch_add(1) > 0) return false;
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content(R"({"status":"busy"})", "application/json");
      return true;
    };
  }
  Start(model::WAITING);
  ASSERT_TRUE(WaitFor([&] { return Requests("GET") >= 2; }, std::chrono::seconds(60)));
  agent::done.TryPut(true);
  runner_.join();
  EXPECT_EQ(Count(cap_.Messages(), "Main running"), 2);
  const auto paused = cap_.Find("Server requests paused");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->level, agent::log::Level::Warn);
}

TEST_F(LoopServerTest, WaitingNodePollsEveryCycleUntilApproved) {
  struct Case {
    const char* name;
    int server_status;
    bool no_node;
    int failing;
    const char* record;
    agent::log::Level level;
    bool dumped;
  };
  const Case cases[] = {
      {"still waiting", 2, false, 0, "Node still wait for approve", agent::log::Level::Info, true},
      {"active on the server", 6, false, 0, "Node still wait for approve", agent::log::Level::Info, true},
      {"no node data", 3, true, 0, "Have no node data", agent::log::Level::Debug, false},
      {"unreadable answer", 3, false, 1000, "Node getting status failed", agent::log::Level::Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      server_status_ = c.server_status;
      no_node_ = c.no_node;
      failing_gets_ = c.failing;
    }
    gets_ = 0;
    RunCycles(model::WAITING, 3);
    const auto cycles = Cycles();
    ASSERT_GE(cycles.size(), 3u);
    std::vector<std::string> want = {"Main running"};
    if (c.dumped) want.push_back("State dumped");
    want.push_back(c.record);
    want.push_back("Cicle finished");
    for (size_t i = 0; i + 1 < cycles.size(); ++i) EXPECT_EQ(LoopRecords(cycles[i]), want) << i;
    EXPECT_EQ(cap_.Find(c.record)->level, c.level);
    EXPECT_GE(gets_.load(), 3);
    EXPECT_EQ(r_.node.Status, model::WAITING);
  }
}

// A server record with a value that is not what its field is is refused whole: the node keeps
// its data (and its status), nothing is rendered, and one record says which field and why.
TEST_F(LoopServerTest, RefusedServerDataIsNotTakenIn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    local_address_ = "10.100.0.2/32\\n[Interface]\\nPreUp = id";  // JSON escapes: real line feeds
  }
  RunCycles(model::WAITING, 2);
  auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(LoopRecords(cycles[0]),
            (std::vector<std::string>{"Main running", "Server data refused", "Cicle finished"}));
  EXPECT_EQ(r_.node.Status, model::WAITING);
  const auto rec = cap_.Find("Server data refused");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  EXPECT_EQ(rec->Get("field"), "wg.local.address");
  EXPECT_EQ(rec->Get("error"), "wg.local.address: holds a line feed");

  cap_.Clear();
  const model::Node before = r_.node;
  RunCycles(model::ACTIVATED, 1);
  cycles = Cycles();
  ASSERT_GE(cycles.size(), 1u);
  EXPECT_EQ(Count(cycles[0], "Server data refused"), 1);
  EXPECT_EQ(Count(cycles[0], "Node data from server"), 0);
  EXPECT_EQ(Count(cycles[0], "Player config OK"), 1);
  EXPECT_EQ(r_.node.WG.Local.Address, before.WG.Local.Address);
  EXPECT_EQ(r_.node.WG.Server.Endpoint, before.WG.Server.Endpoint);
  EXPECT_EQ(r_.node.Hostname, before.Hostname);
  EXPECT_FALSE(Exists(dir_.Path("wg/meridane.conf")));
  EXPECT_FALSE(Exists(dir_.Path("stunnel/stunnel.conf")));
}

TEST_F(LoopServerTest, SilentTunnelIsRepairedAndLoggedAtDebug) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    local_address_ = "10.9.9.9";  // not on this host: the ping cannot even start
  }
  RunCycles(model::ACTIVATED, 1);
  const auto failed = cap_.Find("Tunnel checking failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, agent::log::Level::Debug);
  EXPECT_EQ(failed->Get("error"), "Tunnel repair in progress");
  EXPECT_FALSE(cap_.Find("Tunnel OK"));
  std::vector<std::string> tunnel;
  for (const auto& u : manager_.RestartedUnits())
    if (u.rfind("vistrel", 0) != 0) tunnel.push_back(u);
  EXPECT_EQ(tunnel, (std::vector<std::string>{"test-stunnel.service replace", "test-udp2tcp.service replace",
                                              "test-wg.service replace"}));
}

// The far end of the tunnel changed (here: the node's tunnel address, as central hands it out):
// the silent gateway's repair takes the server's data before it restarts anything, so that the
// services start with the new files, and the next check finds the tunnel back, said at INFO once.
// The repair's fetch is the cycle's fetch; one the cycle made already is not made again.
TEST_F(LoopServerTest, TheRepairTakesTheServersDataFirstAndTheTunnelBackIsSaid) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first record names an address that is not on this host, the later ones a working one.
    special_ = [this](const clienttest::Seen& req, httplib::Response& res) {
      if (req.method != "GET") return false;
      res.status = 200;
      res.set_content(NodeAnswer(server_status_, gets_.fetch_add(1) == 0 ? "10.9.9.9" : "127.0.0.1"),
                      "application/json");
      return true;
    };
  }
  RunCycles(model::ACTIVATED, 3);
  EXPECT_EQ(Requests("GET"), 2);
  EXPECT_EQ(Counters(), (std::vector<std::string>{"6", "1", "1"}));
  // Each cycle's records of the fetch and the tunnel, the restarts with the unit restarted.
  std::vector<std::vector<std::string>> cycles;
  for (const auto& rec : cap_.Records()) {
    if (rec.msg == "Main running") cycles.emplace_back();
    if (cycles.empty()) continue;
    if (rec.msg == "Service restarted") {
      cycles.back().push_back("restart " + rec.Get("name"));
    } else if (rec.msg == "WG ping failed, repair started" ||
               rec.msg == "Server data asked before the repair" || rec.msg == "Status getting OK" ||
               rec.msg == "State updating OK" || rec.msg == "Tunnel repair finished" ||
               rec.msg == "Tunnel checking failed" || rec.msg == "Tunnel back" || rec.msg == "Tunnel OK") {
      cycles.back().push_back(rec.msg);
    }
  }
  ASSERT_GE(cycles.size(), 3u);
  const std::vector<std::string> restarts = {"restart test-stunnel.service", "restart test-udp2tcp.service",
                                             "restart test-wg.service", "Tunnel repair finished",
                                             "Tunnel checking failed"};
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cycle's own fetch came before the check (the player restarted with it): the repair does
  // not fetch again.
  EXPECT_EQ(cycles[0], then({"Status getting OK", "State updating OK", "restart vistrel.service",
                             "WG ping failed, repair started"},
                            restarts));
  // The repair's fetch comes before any restart, with the merge and the files.
  EXPECT_EQ(cycles[1], then({"WG ping failed, repair started", "Server data asked before the repair",
                             "Status getting OK", "State updating OK"},
                            restarts));
  EXPECT_EQ(cycles[2], (std::vector<std::string>{"Tunnel back", "Tunnel OK"}));
  const auto back = cap_.Find("Tunnel back");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->level, agent::log::Level::Info);
  EXPECT_EQ(back->Get("repairs"), "2");
  ASSERT_EQ(back->attrs.size(), 2u);
  EXPECT_EQ(back->attrs[0].key, "down");
  EXPECT_EQ(back->attrs[0].kind, agent::log::Kind::Duration);
  EXPECT_GT(back->attrs[0].integer, 0);
  EXPECT_EQ(r_.node.WG.Local.Address, "127.0.0.1");
  EXPECT_NE(Slurp(dir_.Path("wg/meridane.conf")).find("127.0.0.1"), std::string::npos);
}

// A server that failed the cycle's report, or is given room, is not asked for the repair: the
// services are restarted with the files the node has, and the tunnel gets no less care.
TEST_F(LoopServerTest, TheRepairAsksNoServerThatFailedTheReport) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    special_ = [](const clienttest::Seen& req, httplib::Response& res) {
      if (req.method != "POST") return false;
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
      return true;
    };
  }
  r_.node.WG.Local.Address = "10.9.9.9";  // not on this host: the ping cannot even start
  // Past the third failure the pace holds the requests back as well.
  RunCycles(model::ACTIVATED, 4);
  EXPECT_EQ(Requests("GET"), 0);
  EXPECT_GE(Count(cap_.Messages(), "Tunnel repair finished"), 4);
  EXPECT_FALSE(cap_.Find("Server data asked before the repair"));
  EXPECT_FALSE(cap_.Find("Tunnel back"));
}

TEST_F(LoopServerTest, FailedNetworkSetupKeepsTheNodeApproved) {
  r_.config.Paths.Stunnel = dir_.Path("no-such-dir");
  r_.files = agent::NodeFiles(r_.config, r_.fixed);
  RunCycles(model::APPROVED, 2);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(LoopRecords(cycles[i]),
              (std::vector<std::string>{"Main running", "Network check failed", "Cicle finished"}))
        << i;
  EXPECT_EQ(cap_.Find("Network check failed")->level, agent::log::Level::Error);
  EXPECT_EQ(r_.node.Status, model::APPROVED);
  EXPECT_EQ(Requests("POST"), 0);
}

// The server's record names another address for the node. Every GET answer names `named`.
class LoopMoveTest : public LoopServerTest {
 protected:
  void NameInEveryRecord(const std::string& named) {
    std::lock_guard<std::mutex> lock(mu_);
    put_api_ = named;
    special_ = [this, named](const clienttest::Seen& req, httplib::Response& res) {
      if (req.method != "GET") return false;
      std::string body = NodeAnswer(2);
      const std::string own = "\"api\":\"" + api_ + "\"";
      body.replace(body.find(own), own.size(), "\"api\":\"" + named + "\"");
      res.status = 200;
      res.set_content(body, "application/json");
      return true;
    };
  }
  // Touched by the loop's thread through the log hook.
  std::atomic<size_t> requests_at_fallback{0};
  std::atomic<int> fallbacks{0};

  std::vector<agent::log::Record> All(const std::string& msg) const {
    std::vector<agent::log::Record> out;
    for (const auto& rec : cap_.Records())
      if (rec.msg == msg) out.push_back(rec);
    return out;
  }
};

// A move to an address that never answers is undone by the node: after fallback_exchanges
// exchanges and fallback_after, requests go to the last address that answered, which names the
// dead address again, and so on; the state file keeps what the server named. Registration's
// answer and the record a poll brings move the node alike.
TEST_F(LoopMoveTest, AMoveToAnAddressThatNeverAnswersIsUndone) {
  for (const model::NodeStatus start : {model::NEW, model::WAITING}) {
    SCOPED_TRACE(model::StatusToString(start));
    cap_.Clear();
    r_.fallback = agent::ServerFallback();
    r_.fixed.fallback_after = std::chrono::milliseconds(200);
    const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
    NameInEveryRecord(dead);
    requests_at_fallback = 0;
    fallbacks = 0;
    cap_.OnRecord([this](const agent::log::Record& rec) {
      if (rec.msg != "Silent server set aside") return;
      if (fallbacks.fetch_add(1) == 0) requests_at_fallback = server_->Requests().size();
    });
    Start(start);
    // Two round trips: the old server named the dead address again after the first.
    ASSERT_TRUE(WaitFor([&] { return fallbacks.load() >= 2; }, std::chrono::seconds(60)));
    agent::done.TryPut(true);
    runner_.join();
    cap_.OnRecord(nullptr);
    EXPECT_GT(server_->Requests().size(), requests_at_fallback.load());

    const auto moved = All("Server changed");
    ASSERT_GE(moved.size(), 2u);
    for (const auto& rec : moved) {
      EXPECT_EQ(rec.level, agent::log::Level::Info);
      EXPECT_EQ(rec.Get("server"), dead);
      EXPECT_EQ(rec.Get("previous"), api_);
    }
    const auto set_aside = All("Silent server set aside");
    ASSERT_GE(set_aside.size(), 2u);
    for (const auto& rec : set_aside) {
      EXPECT_EQ(rec.level, agent::log::Level::Warn);
      EXPECT_EQ(rec.Get("server"), api_);
      EXPECT_EQ(rec.Get("silent"), dead);
    }
    // Once for each fallback, and each one only after the move it undoes.
    EXPECT_LE(set_aside.size(), moved.size());
    EXPECT_EQ(Slurp(dir_.Data("answered-server")), api_ + "\n");
    EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"api\": \"" + dead + "\""), std::string::npos);
  }
}

// A move to an address that answers is kept, however long and however often it fails later.
TEST_F(LoopMoveTest, AMoveToAnAddressThatAnswersIsKept) {
  r_.fixed.fallback_after = std::chrono::milliseconds(0);
  const std::string other = "localhost:" + std::to_string(server_->port());
  NameInEveryRecord(other);
  Start(model::WAITING);
  ASSERT_TRUE(WaitFor([&] { return Slurp(dir_.Data("answered-server")) == other + "\n"; }));
  // From now on the address fails every exchange: it answered once, so it is kept.
  server_.reset();
  const int finished = Count(cap_.Messages(), "Cicle finished");
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= finished + 8; }));
  agent::done.TryPut(true);
  runner_.join();
  EXPECT_EQ(r_.node.Api, other);
  EXPECT_EQ(All("Server changed").size(), 1u);
  EXPECT_FALSE(cap_.Find("Silent server set aside"));
  EXPECT_EQ(Slurp(dir_.Data("answered-server")), other + "\n");
  EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"api\": \"" + other + "\""), std::string::npos);
}

// A move to an address where something answers, but not as the node's server, is undone like a
// move to a silent one: only an answer that does the node's work makes an address the one to fall
// back to.
TEST_F(LoopMoveTest, AMoveToAnAddressThatAnswersButNotAsTheServerIsUndone) {
  struct Case {
    const char* name;
    int code;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"a proxy's 502 page", 502, "<html>bad gateway</html>", "text/html"},
      {"a server that does not know the node", 404, R"({"status":"error","message":"unknown node"})",
       "application/json"},
      {"a web page with the expected code", 200, "<html>welcome</html>", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Clear();
    r_.fallback = agent::ServerFallback();
    r_.fixed.fallback_after = std::chrono::milliseconds(200);
    clienttest::HttpsServer other(*ca_);
    ASSERT_GT(other.port(), 0);
    other.Handle([&c](const clienttest::Seen&, httplib::Response& res) {
      res.status = c.code;
      res.set_content(c.body, c.type);
    });
    const std::string moved = "127.0.0.1:" + std::to_string(other.port());
    NameInEveryRecord(moved);
    fallbacks = 0;
    cap_.OnRecord([this](const agent::log::Record& rec) {
      if (rec.msg == "Silent server set aside") ++fallbacks;
    });
    Start(model::WAITING);
    ASSERT_TRUE(WaitFor([&] { return fallbacks.load() >= 1; }, std::chrono::seconds(60)));
    agent::done.TryPut(true);
    runner_.join();
    cap_.OnRecord(nullptr);
    agent::done.Clear();
    EXPECT_GE(other.Requests().size(), static_cast<size_t>(r_.fixed.fallback_exchanges));
    const auto set_aside = All("Silent server set aside");
    ASSERT_GE(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].Get("server"), api_);
    EXPECT_EQ(set_aside[0].Get("silent"), moved);
    EXPECT_EQ(Slurp(dir_.Data("answered-server")), api_ + "\n");
    EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"api\": \"" + moved + "\""), std::string::npos);
  }
}

// The status line says why the server is not reached, while a node registers and once it is
// registered, and says no more of it once the server answers again.
TEST_F(LoopServerTest, TheStatusLineSaysWhyTheServerIsNotReached) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  r_.config.API.API = closed;
  RunCycles(model::SETUPPED, 1);
  EXPECT_NE(
      agent::notify::StatusText(agent::StatusView(r_)).find("server " + closed + ": connection refused"),
      std::string::npos)
      << agent::notify::StatusText(agent::StatusView(r_));
  const auto failed = cap_.Find("HTTP request failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Get("cause").rfind("connection refused (", 0), 0u) << failed->Get("cause");

  // Registered: a poll answered with a page instead of the record, then a readable one.
  r_.config.API.API = api_;
  std::atomic<int> gets{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    special_ = [&gets](const clienttest::Seen& req, httplib::Response& res) {
      if (req.method != "GET" || gets.fetch_add(1) > 0) return false;
      res.set_content("<html>maintenance</html>", "text/html");
      return true;
    };
  }
  RunCycles(model::WAITING, 1);
  EXPECT_NE(agent::notify::StatusText(agent::StatusView(r_)).find("server " + api_ + ": malformed answer"),
            std::string::npos)
      << agent::notify::StatusText(agent::StatusView(r_));
  RunCycles(model::WAITING, 1);
  const std::string text = agent::notify::StatusText(agent::StatusView(r_));
  EXPECT_NE(text.find("server " + api_ + " \u00b7 last report"), std::string::npos) << text;
  EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
}

// The last report the server took is kept for the next start, which shows it until a report of
// its own comes: written at the run's first answer, then at the stop with the latest.
TEST_F(LoopServerTest, TheLastReportIsKeptForTheNextStart) {
  const int64_t before = common::RealtimeNanos() / 1000000000;
  RunCycles(model::WAITING, 3);
  const int64_t after = common::RealtimeNanos() / 1000000000;
  const auto answered = r_.last_report.served();
  ASSERT_TRUE(answered);
  EXPECT_GE(*answered, before);
  EXPECT_LE(*answered, after);
  EXPECT_EQ(Slurp(dir_.Data("last-report")), std::to_string(*answered) + "\n");
  EXPECT_NE(Slurp(dir_.Data("created-files")).find(dir_.Data("last-report") + "\n"), std::string::npos);
  agent::Records next;
  next.config = r_.config;
  next.node.Api = api_;
  next.last_report.Load(testsupport::FilesOf(next.config), after);
  EXPECT_EQ(agent::StatusView(next).last_report, answered);
}

// A server that answers, but does not know the node (404), took no report: nothing is kept, and
// the status does not claim one.
TEST_F(LoopServerTest, AnAnswerThatServesNothingIsNoReport) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    no_node_ = true;
  }
  RunCycles(model::WAITING, 2);
  EXPECT_EQ(Requests("GET"), 2);
  EXPECT_TRUE(r_.client.pace().last_answered);
  EXPECT_FALSE(r_.last_report.served());
  EXPECT_FALSE(Exists(dir_.Data("last-report")));
  EXPECT_NE(agent::notify::StatusText(agent::StatusView(r_)).find("no report yet"), std::string::npos);
}

// A cycle that begins just before a Retry-After wait ends defers its request; the next cycle
// then comes as soon as the cycle is done, not a whole pause later.
TEST_F(LoopServerTest, ACycleThatJustMissedTheEndOfAWaitIsFollowedAtOnce) {
  r_.fixed.cycle_pause = std::chrono::hours(1);  // only the wait's end can bring the next cycle
  std::atomic<int> answered{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    special_ = [&answered](const clienttest::Seen&, httplib::Response& res) {
      if (answered.fetch_add(1) > 0) return false;
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content(R"({"status":"busy"})", "application/json");
      return true;
    };
  }
  model::Node node;
  node.UUID = "0190a0b0-0000-7000-8000-000000000001";
  node.Token = "abcdefghijklmnopqrstuvwxy";
  node.Api = api_;
  node.Status = model::WAITING;
  ASSERT_TRUE(agent::NodeStatusGET(r_.client, r_.fixed, node).ok());
  ASSERT_FALSE(r_.client.MayRequest());
  // The first cycle begins at once, inside the wait, and its work lasts past the wait's end.
  const auto until = r_.client.pace().next;
  cap_.OnRecord([until](const agent::log::Record& rec) {
    if (rec.msg == "Server request deferred")
      std::this_thread::sleep_until(until + std::chrono::milliseconds(100));
  });
  Start(model::WAITING);
  ASSERT_TRUE(WaitFor([&] { return Requests("GET") >= 2; }, std::chrono::minutes(2)));
  agent::done.TryPut(true);
  runner_.join();
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(Count(cycles[0], "Server request deferred"), 1);
  EXPECT_EQ(Count(cycles[1], "Server request deferred"), 0);
}

}  // namespace
