// A stop request against server exchanges in flight: a server that stalls after accepting the
// connection, one that stalls after the answer's head, and one that would answer at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/stop.h"
#include "config/constants.h"
#include "log/log.h"
#include "model/node.h"
#include "server/calls.h"
#include "server/exchange.h"
#include "support/client_https_server.h"
#include "support/log_capture.h"

namespace {

using agent::log::Level;
using clienttest::HttpsServer;
using clienttest::ScopedEnv;
using clienttest::Seen;
using clienttest::TestCA;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for pred, up to a limit reached only when the awaited event never comes.
bool WaitFor(const std::function<bool()>& pred) {
  const auto until = Clock::now() + 60s;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A TCP listener that never accepts: connections complete in the kernel, TLS never starts.
struct MuteListener {
  int fd = -1;
  int port = 0;
  MuteListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~MuteListener() { close(fd); }
  // True once a connection waits in the queue.
  bool Connected() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

enum class Call { Put, Post, Get };

common::Error Invoke(agent::http::Client& client, const agent::Constants& fixed, const model::Node& node,
                     Call call) {
  switch (call) {
    case Call::Put:
      return agent::NodeAddPUT(client, fixed, node).err();
    case Call::Post:
      return agent::NodeStatusPOST(client, fixed, node);
    case Call::Get:
      return agent::NodeStatusGET(client, fixed, node).err();
  }
  return {};
}

class ClientStopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // the test server writes to sockets the client gave up on
    ca_ = new TestCA();
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ca_->ok());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_->ca().c_str()));
    // Every limit far beyond the test's own: only the stop can end these exchanges.
    fixed_.http_connect_timeout = 10min;
    fixed_.http_handshake_timeout = 10min;
    fixed_.http_exchange_timeout = 10min;
    node_.UUID = "0190a6f2-1c2b-7d3e-8f40-123456789abc";
    node_.Token = "tok-7f3a9c-secret";
  }

  // Runs the call on this thread and requests the stop from another once `in_flight` holds.
  // Returns the call's error and how long it took after the request.
  common::Error CallAndStop(Call call, const std::function<bool()>& in_flight, Clock::duration* after_stop) {
    std::atomic<bool> seen{false};
    Clock::time_point requested{};
    std::thread stopper([&] {
      seen = WaitFor(in_flight);
      requested = Clock::now();
      stop_.Request();
    });
    common::Error err = Invoke(client_, fixed_, node_, call);
    const auto returned = Clock::now();
    stopper.join();
    EXPECT_TRUE(seen.load()) << "the exchange was never in flight";
    *after_stop = returned - requested;
    return err;
  }

  // What every exchange cut short shows: its own error, one INFO record, nothing held against
  // the server.
  void ExpectCutShort(const common::Error& err, const char* method, Clock::duration after_stop) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.stopped()) << err.message();
    // Only a hang fails this: the stop is to end the exchange at once.
    EXPECT_LT(after_stop, 30s);
    const auto rec = cap_.Find("Request cut short by the stop");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, Level::Info);
    EXPECT_EQ(rec->Get("method"), method);
    for (const auto& r : cap_.Records()) EXPECT_LT(r.level, Level::Warn) << r.msg;
    EXPECT_EQ(client_.pace().failures, 0);
    EXPECT_TRUE(client_.MayRequest());
  }

  static TestCA* ca_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  agent::Constants fixed_;
  model::Node node_;
  common::Stop stop_;
  agent::http::Client client_{&stop_};
  testsupport::LogCapture cap_;
};

TestCA* ClientStopTest::ca_ = nullptr;

TEST_F(ClientStopTest, AServerThatStallsAfterAcceptingIsLeftAtTheStop) {
  MuteListener mute;
  ASSERT_GT(mute.port, 0);
  node_.Api = "127.0.0.1:" + std::to_string(mute.port);
  node_.Status = model::SETUPPED;
  Clock::duration after{};
  const common::Error err = CallAndStop(
      Call::Put, [&] { return mute.Connected(); }, &after);
  ExpectCutShort(err, "PUT", after);
}

// The answer's head and the start of its body have arrived; the rest never comes. Each call,
// registration included, ends at the stop with no answer: a part of one is no answer.
TEST_F(ClientStopTest, AServerThatStallsAfterItsHeadIsLeftAtTheStop) {
  for (const Call call : {Call::Put, Call::Post, Call::Get}) {
    SCOPED_TRACE(static_cast<int>(call));
    stop_.Reset();
    cap_.Clear();
    HttpsServer server(*ca_);
    auto head_sent = std::make_shared<std::atomic<bool>>(false);
    const HttpsServer* srv = &server;
    server.Handle([head_sent, srv](const Seen&, httplib::Response& res) {
      res.status = 201;
      res.set_chunked_content_provider("application/json",
                                       [head_sent, srv](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0 && !sink.write(R"({"status":)", 10)) return false;
                                         *head_sent = true;
                                         srv->HoldUntilStopped(std::chrono::minutes(10));
                                         return false;
                                       });
    });
    node_.Api = "127.0.0.1:" + std::to_string(server.port());
    node_.Status = call == Call::Put ? model::SETUPPED : model::ACTIVATED;
    const model::Node before = node_;
    Clock::duration after{};
    const common::Error err = CallAndStop(
        call, [&] { return head_sent->load(); }, &after);
    ExpectCutShort(err, call == Call::Put ? "PUT" : call == Call::Post ? "POST" : "GET", after);
    // No answer was read, so none was logged as one.
    EXPECT_FALSE(cap_.Find("Request result"));
    EXPECT_FALSE(cap_.Find("Malformed response"));
    EXPECT_EQ(node_.Api, before.Api);
  }
}

TEST_F(ClientStopTest, AfterTheStopNothingIsSent) {
  HttpsServer server(*ca_);
  node_.Api = "127.0.0.1:" + std::to_string(server.port());
  node_.Status = model::ACTIVATED;
  stop_.Request();
  const int connections = server.Connections();
  const common::Error err = agent::NodeStatusPOST(client_, fixed_, node_);
  ExpectCutShort(err, "POST", 0s);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.Connections(), connections);
}

// The stop is watched, not merely noted: an exchange that ends by itself before it is
// requested is an ordinary answer, and one started after a reset goes through.
TEST_F(ClientStopTest, ExchangesWithoutAStopAreUntouched) {
  HttpsServer server(*ca_);
  node_.Api = "127.0.0.1:" + std::to_string(server.port());
  node_.Status = model::ACTIVATED;
  stop_.Request();
  stop_.Reset();
  server.Handle([](const Seen&, httplib::Response& res) {
    res.status = 202;
    res.set_content(R"({"status":"ok","message":"status received"})", "application/json");
  });
  const common::Error err = agent::NodeStatusPOST(client_, fixed_, node_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(cap_.Find("Request result"));
  EXPECT_FALSE(cap_.Find("Request cut short by the stop"));
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
