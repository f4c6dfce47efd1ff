#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "agent/loop.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "log/log.h"
#include "server/calls.h"
#include "server/exchange.h"
#include "support/client_https_server.h"
#include "support/lifecycle_env.h"
#include "support/log_capture.h"
#include "support/supervision_service_manager.h"

// The loop on its own, and against a real HTTPS server on loopback and the test service manager.
namespace looptest {

using namespace lifecycle_test;

// The main loop on its own (no signal task): the test, or RunCycles, puts the stop request.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EndSignalTask();
    ResetAgent(r_, dir_, "127.0.0.1:" + std::to_string(ClosedPort()));
    // RunCycles' stop request goes in from the loop's own thread as the last wanted cycle ends,
    // so that the next cycle takes it however late the test's thread wakes.
    cap_.OnRecord([this](const agent::log::Record& rec) {
      if (rec.msg == "Cicle finished" && ++finished_ == stop_after_) agent::done.TryPut(true);
    });
  }
  void TearDown() override {
    if (runner_.joinable()) {
      agent::done.TryPut(true);
      runner_.join();
    }
    cap_.OnRecord(nullptr);
    agent::done.Clear();
  }

  void Start(model::NodeStatus status) {
    r_.node.Status = status;
    r_.node.Api = r_.config.API.API;
    r_.node.UUID = "0190a0b0-0000-7000-8000-000000000001";
    r_.node.Token = "abcdefghijklmnopqrstuvwxy";
    runner_ = std::thread([this] {
      // The loop's thread is its main task: the owner of the programs is made there.
      agent::Programs programs(&r_.stop);
      agent::Run(r_, programs);
    });
  }
  // Runs exactly `cycles` cycles, then the loop stops; waits for it.
  void RunCycles(model::NodeStatus status, int cycles) {
    finished_ = 0;
    stop_after_ = cycles;
    const int exits = Count(cap_.Messages(), "Exiting main loop");
    Start(status);
    // Only a loop that hangs meets the limit; ACTIVATED cycles take a second each for the ping.
    const bool ran =
        WaitFor([&] { return Count(cap_.Messages(), "Exiting main loop") > exits; }, std::chrono::minutes(4));
    if (!ran) agent::done.TryPut(true);
    runner_.join();
    stop_after_ = 0;
    ASSERT_TRUE(ran) << "the loop did not run " << cycles << " cycles";
  }
  // Messages of each cycle, from "Main running" up to and including "Cicle finished".
  std::vector<std::vector<std::string>> Cycles() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : cap_.Messages()) {
      if (m == "Main running") out.emplace_back();
      if (!out.empty() && (out.back().empty() || out.back().back() != "Cicle finished"))
        out.back().push_back(m);
    }
    return out;
  }

  AgentDir dir_;
  agent::Records r_;
  testsupport::LogCapture cap_;
  std::thread runner_;
  // Touched by the loop's thread only while it runs (through cap_'s record hook).
  int finished_ = 0;
  int stop_after_ = 0;  // 0: the test puts the stop request itself
};

using namespace lifecycle_test;

// The loop's own records, and the state writes, in order.
inline std::vector<std::string> LoopRecords(const std::vector<std::string>& msgs) {
  static const std::set<std::string> kLoop = {"Main running",
                                              "Node registering failed",
                                              "Node wait approving",
                                              "Node getting status failed",
                                              "Node approved",
                                              "Node still wait for approve",
                                              "Have no node data",
                                              "Network check failed",
                                              "Node connected",
                                              "Node configured",
                                              "Node activated",
                                              "Status posting failed",
                                              "Status posting OK",
                                              "Status getting OK",
                                              "Node data from server",
                                              "Node state after update from server",
                                              "State updating OK",
                                              "Player config filling failed",
                                              "Player config OK",
                                              "Tunnel checking failed",
                                              "Tunnel OK",
                                              "Unknown status",
                                              "Cicle finished",
                                              "Exiting main loop",
                                              "State dumped",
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
    server_ = std::make_unique<clienttest::HttpsServer>(*ca_);
    ASSERT_GT(server_->port(), 0);
    api_ = "127.0.0.1:" + std::to_string(server_->port());
    r_.config.API.API = api_;
    put_api_ = api_;
    ASSERT_EQ(manager_.error(), "");
    r_.fixed.service_manager_address = manager_.Address();
    r_.fixed.service_manager_timeout = supervision_test::kAnswerLimit;
    server_->Handle([this](const clienttest::Seen& req, httplib::Response& res) { Answer(req, res); });
  }
  void TearDown() override {
    LoopTest::TearDown();
    server_.reset();
  }

  // The server's record of the node as the GET answer carries it.
  std::string NodeAnswer(int status, const std::string& local_address = "127.0.0.1") const {
    return "{\"status\":\"ok\",\"message\":\"node\",\"node\":{\"ID\":42,\"hostname\":\"screen-42\",\"api\":"
           "\"" +
           api_ +
           "\",\"wg\":{\"subnet\":\"10.100.0.0/24\",\"hosts\":\"10.100.0.0/16\",\"local\":{\"address\":\"" +
           local_address +
           "\"},\"server\":{\"endpoint\":\"127.0.0.1:51820\",\"publickey\":"
           "\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\"}},"
           "\"stunnel\":{\"accept\":\"127.0.0.1:51821\",\"connect\":\"127.0.0.1:4443\"},"
           "\"screen\":{\"api\":\"media.server\",\"version\":4,\"position\":{\"x\":1,\"y\":2}},"
           "\"status\":" +
           std::to_string(status) + "}}";
  }

  void Answer(const clienttest::Seen& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (special_ && special_(req, res)) return;
    }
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

  static inline clienttest::TestCA* ca_ = nullptr;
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
  // Answers a request in its own way when it returns true (set under mu_).
  std::function<bool(const clienttest::Seen&, httplib::Response&)> special_;
};

}  // namespace looptest
