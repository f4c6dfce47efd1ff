#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "log/log.h"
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
    ResetAgent(r_, dir_, "127.0.0.1:" + std::to_string(ClosedPort()));
  }
  void TearDown() override {
    if (runner_.joinable()) {
      agent::done.TryPut(true);
      runner_.join();
    }
    agent::done.Clear();
  }

  void Start(model::NodeStatus status) {
    r_.node.Status = status;
    r_.node.Api = r_.config.API.API;
    r_.node.UUID = "0190a0b0-0000-7000-8000-000000000001";
    r_.node.Token = "abcdefghijklmnopqrstuvwxy";
    runner_ = std::thread([this] { agent::Run(r_); });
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
      if (!out.empty() && (out.back().empty() || out.back().back() != "Cicle finished")) out.back().push_back(m);
    }
    return out;
  }

  AgentDir dir_;
  agent::Records r_;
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
    EXPECT_NE(Slurp(dir_.Data("state.json")).find("\"status\": " + std::to_string(model::StatusNumber(c.status))), std::string::npos);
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
      const std::pair<const char*, agent::log::Kind> expected[] = {{"cicle", agent::log::Kind::Int},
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

TEST_F(LoopTest, StopDuringThePauseIsSeenAfterItAndWritesTheState) {
  // Long enough that a slow wake-up of this thread cannot eat most of it.
  r_.fixed.cycle_pause = std::chrono::milliseconds(1000);
  Start(model::BANNED);
  ASSERT_TRUE(WaitFor([&] { return Count(cap_.Messages(), "Cicle finished") >= 1; }));
  const auto asked = std::chrono::steady_clock::now();
  agent::done.TryPut(true);
  runner_.join();
  // The pause is not cut short (a lower bound only: a sleep never ends early).
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(600));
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loop against a real HTTPS server on loopback and the test service manager.

#include <signal.h>

#include <atomic>
#include <set>

#include "server/calls.h"
#include "server/exchange.h"
#include "support/client_https_server.h"
#include "support/supervision_service_manager.h"

namespace {

using namespace lifecycle_test;

// The loop's own records, and the state writes, in order.
std::vector<std::string> LoopRecords(const std::vector<std::string>& msgs) {
  static const std::set<std::string> kLoop = {
      "Main running", "Node registering failed", "Node wait approving", "Node getting status failed",
      "Node approved", "Node still wait for approve", "Have no node data", "Network check failed",
      "Node connected", "Node configured", "Node activated", "Status posting failed", "Status posting OK",
      "Status getting OK", "Node data from server", "Node state after update from server",
      "State updating OK", "Player config filling failed", "Player config OK", "Tunnel checking failed",
      "Tunnel OK", "Unknown status", "Cicle finished", "Exiting main loop", "State dumped",
      "Server data refused"};
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (kLoop.count(m)) out.push_back(m);
  return out;
}

class LoopServerTest : public LoopTest {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    ca_ = new clienttest::TestCA();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_TRUE(ca_->ok());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.push_back(std::make_unique<clienttest::ScopedEnv>(name, nullptr));
    env_.push_back(std::make_unique<clienttest::ScopedEnv>("SSL_CERT_FILE", ca_->ca().c_str()));
    agent::http::Reset();
    server_ = std::make_unique<clienttest::HttpsServer>(*ca_);
    ASSERT_GT(server_->port(), 0);
    api_ = "127.0.0.1:" + std::to_string(server_->port());
    r_.config.API.API = api_;
    put_api_ = api_;
    ASSERT_EQ(manager_.error(), "");
    r_.fixed.service_manager_address = manager_.Address();
    r_.fixed.service_manager_timeout = std::chrono::milliseconds(5000);
    server_->Handle([this](const clienttest::Seen& req, httplib::Response& res) { Answer(req, res); });
  }
  void TearDown() override {
    LoopTest::TearDown();
    server_.reset();
    agent::http::Reset();
  }

  // The server's record of the node as the GET answer carries it.
  std::string NodeAnswer(int status, const std::string& local_address = "127.0.0.1") const {
    return "{\"status\":\"ok\",\"message\":\"node\",\"node\":{\"ID\":42,\"hostname\":\"screen-42\",\"api\":\"" + api_ +
           "\",\"wg\":{\"subnet\":\"10.100.0.0/24\",\"hosts\":\"10.100.0.0/16\",\"local\":{\"address\":\"" +
           local_address +
           "\"},\"server\":{\"endpoint\":\"127.0.0.1:51820\",\"publickey\":"
           "\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\"}},"
           "\"stunnel\":{\"accept\":\"127.0.0.1:51821\",\"connect\":\"127.0.0.1:4443\"},"
           "\"screen\":{\"api\":\"media.server\",\"version\":4,\"position\":{\"x\":1,\"y\":2}},"
           "\"status\":" + std::to_string(status) + "}}";
  }

  void Answer(const clienttest::Seen& req, httplib::Response& res) {
    if (req.method == "PUT") {
      std::lock_guard<std::mutex> lock(mu_);
      res.status = 201;
      res.set_content("{\"api\":\"" + put_api_ + "\",\"status\":\"created\",\"message\":\"welcome\"}",
                      "application/json");
    } else if (req.method == "POST") {
      res.status = 202;
      res.set_content("{\"status\":\"accepted\",\"message\":\"ok\"}", "application/json");
    } else {
      const int n = gets_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      if (n < failing_gets_) {
        res.status = 500;
        res.set_content("<html>oops</html>", "text/html");
      } else if (no_node_) {
        res.status = 404;
        res.set_content("{\"status\":\"unknown\",\"message\":\"no such node\"}", "application/json");
      } else {
        res.status = 200;
        res.set_content(NodeAnswer(server_status_, local_address_), "application/json");
      }
    }
  }

  int Requests(const std::string& method) const {
    int n = 0;
    for (const auto& r : server_->Requests()) n += r.method == method;
    return n;
  }
  std::vector<std::string> Counters() const {
    std::vector<std::string> out;
    for (const auto& r : cap_.Records())
      if (r.msg == "Main running") out.push_back(r.Get("cicle"));
    return out;
  }

  static clienttest::TestCA* ca_;
  std::vector<std::unique_ptr<clienttest::ScopedEnv>> env_;
  supervision_test::TestServiceManager manager_{supervision_test::ManagerOptions(
      {"test-stunnel.service", "test-udp2tcp.service", "test-wg.service", "vistrel.service"})};
  std::unique_ptr<clienttest::HttpsServer> server_;
  std::string api_;
  std::string put_api_;  // the address the registration answer hands over
  std::atomic<int> gets_{0};
  std::mutex mu_;
  int failing_gets_ = 0;
  bool no_node_ = false;
  int server_status_ = 3;
  std::string local_address_ = "127.0.0.1";
};

clienttest::TestCA* LoopServerTest::ca_ = nullptr;

TEST_F(LoopServerTest, NewNodeApprovedAtOnceIsActiveInTheSecondCycle) {
  RunCycles(model::NEW, 3);
  const auto cycles = Cycles();
  ASSERT_GE(cycles.size(), 3u);
  EXPECT_EQ(LoopRecords(cycles[0]),
            (std::vector<std::string>{"Main running", "State dumped", "Node wait approving", "State dumped",
                                      "State dumped", "Node approved", "Cicle finished"}));
  EXPECT_EQ(LoopRecords(cycles[1]),
            (std::vector<std::string>{"Main running", "State dumped", "Node connected", "State dumped",
                                      "Node configured", "State dumped", "Node activated", "Status posting OK",
                                      "Status getting OK", "Node data from server",
                                      "Node state after update from server", "State dumped",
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
    EXPECT_EQ(LoopRecords(cycles[i]), (std::vector<std::string>{"Main running", "Status posting OK", "Cicle finished"}))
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
            (std::vector<std::string>{"Main running", "Status posting OK", "Status getting OK", "Player config OK",
                                      "Tunnel OK", "Cicle finished"}));
  EXPECT_EQ(Counters()[1], "1");
  EXPECT_FALSE(Exists(dir_.Path("wg/meridane.conf")));
  EXPECT_FALSE(Exists(dir_.Path("stunnel/stunnel.conf")));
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
  EXPECT_EQ(LoopRecords(cycles[0]), (std::vector<std::string>{"Main running", "Server data refused", "Cicle finished"}));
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

TEST_F(LoopServerTest, FailedNetworkSetupKeepsTheNodeApproved) {
  r_.config.Paths.Stunnel = dir_.Path("no-such-dir");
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

}  // namespace
