// ICMP echo runs, the tunnel check and its repair. Anything that pings an address other than
// loopback runs in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "agent/network.h"
#include "agent/state.h"
#include "config/config.h"
#include "config/constants.h"
#include "log/log.h"
#include "support/lifecycle_env.h"
#include "support/log_capture.h"
#include "support/supervision_netns.h"
#include "support/supervision_service_manager.h"
#include "system/icmp.h"

namespace agent {
namespace {

using supervision_test::InNetns;
using supervision_test::ManagerOptions;
using supervision_test::Netns;
using supervision_test::TestServiceManager;
using Clock = std::chrono::steady_clock;

double FloatAttr(const log::Record& rec, const std::string& key) {
  for (const auto& a : rec.attrs)
    if (a.key == key && a.kind == log::Kind::Float) return a.number;
  ADD_FAILURE() << "no floating-point attribute " << key << " in " << rec.msg;
  return -1;
}

int64_t MonotonicMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ---- ping runs ----

class PingTest : public ::testing::Test {
 protected:
  Records r_;
  testsupport::LogCapture cap_;
};

TEST_F(PingTest, LoopbackAnswers) {
  const int fds = supervision_test::OpenFdCount();
  const auto err = NetworkPingHost("127.0.0.1", "");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(supervision_test::OpenFdCount(), fds);
  const auto pong = cap_.Find("Pong packet received");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->level, log::Level::Debug);
  EXPECT_EQ(pong->Get("host"), "127.0.0.1");
  const auto result = cap_.Find("Ping result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->level, log::Level::Debug);
  EXPECT_EQ(FloatAttr(*result, "loss"), 0.0);
  EXPECT_EQ(cap_.Messages().back(), "Ping result");
}

TEST_F(PingTest, RunWithSeveralRequestsCountsEachReply) {
  icmp::Settings s;
  s.count = 3;
  s.interval = std::chrono::milliseconds(50);
  // The run ends with the third reply; the limit is reached only when one is lost.
  s.timeout = std::chrono::seconds(60);
  int replies = 0;
  const auto r = icmp::Run("127.0.0.1", "127.0.0.1", s, [&] { ++replies; });
  ASSERT_FALSE(r.err()) << r.err().message();
  EXPECT_EQ(r.value().sent, 3);
  EXPECT_EQ(r.value().received, 3);
  EXPECT_EQ(r.value().loss, 0.0);
  EXPECT_EQ(replies, 3);
}

TEST_F(PingTest, SilentHostIsUnreachable) {
  common::Error err;
  ASSERT_FALSE(InNetns({{"10.100.0.1"}, true}, [&] { err = NetworkPingHost("10.100.0.1", ""); }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Host unreachable: 10.100.0.1");
  EXPECT_FALSE(cap_.Find("Pong packet received"));
  const auto result = cap_.Find("Ping result");
  ASSERT_TRUE(result);
  EXPECT_EQ(FloatAttr(*result, "loss"), 100.0);
}

TEST_F(PingTest, GatewayAnswersFromTunnelAddress) {
  for (const std::string local : {"", "10.100.0.7", "10.100.0.7/32"}) {
    cap_.Clear();
    r_.node.WG.Local.Address = local;
    common::Error err;
    ASSERT_FALSE(
        InNetns({{r_.fixed.tunnel_gateway, "10.100.0.7"}, false}, [&] { err = NetworkPingWGGW(r_); }));
    EXPECT_FALSE(err) << "source \"" << local << "\": " << err.message();
    const auto pong = cap_.Find("Pong packet received");
    ASSERT_TRUE(pong) << local;
    EXPECT_EQ(pong->Get("host"), r_.fixed.tunnel_gateway);
  }
}

// The tunnel addresses are a list: the ping goes from its first IPv4 address. Without one the
// kernel picks the source (for a gateway on lo, the gateway's own address), and one warning
// names the list, once for each list however many pings follow.
TEST_F(PingTest, SourceIsTheFirstIPv4TunnelAddress) {
  struct Case {
    std::string list;
    std::string source;  // empty: the kernel's choice
  };
  const Case cases[] = {
      {"10.99.0.7/32, fd00:99::7/128", "10.99.0.7"},
      {"fd00:99::7/128,10.99.0.8/32", "10.99.0.8"},
      {" 10.99.0.8 ", "10.99.0.8"},
      {"fd00:99::7/128", ""},
      {"fd00:99::7/128", ""},  // the same list again: no second warning
      {"fd00:99::8/128, fd00:99::9/128", ""},
      {"10.99.0.7/32", "10.99.0.7"},
      {"", ""},
      {"fd00:99::7/128", ""},  // a list told before, but not the last one
  };
  const std::string gw = r_.fixed.tunnel_gateway;
  std::vector<std::string> warned;
  ASSERT_FALSE(InNetns({{gw, "10.99.0.7", "10.99.0.8"}, false}, [&] {
    supervision_test::EchoWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    for (const Case& c : cases) {
      SCOPED_TRACE("\"" + c.list + "\"");
      cap_.Clear();
      r_.node.WG.Local.Address = c.list;
      const size_t seen = watcher.Sources().size();
      const common::Error err = NetworkPingWGGW(r_);
      EXPECT_FALSE(err) << err.message();
      ASSERT_TRUE(lifecycle_test::WaitFor([&] { return watcher.Sources().size() > seen; }));
      EXPECT_EQ(watcher.Sources()[seen], c.source.empty() ? gw : c.source);
      for (const auto& rec : cap_.Records()) {
        if (rec.msg != "No IPv4 tunnel address, the kernel picks the ping source") continue;
        EXPECT_EQ(rec.level, log::Level::Warn);
        EXPECT_EQ(rec.attrs.size(), 1u);
        warned.push_back(rec.Get("address"));
      }
    }
  }));
  EXPECT_EQ(warned, (std::vector<std::string>{"fd00:99::7/128", "fd00:99::8/128, fd00:99::9/128", "",
                                              "fd00:99::7/128"}));
}

// Runs that cannot be carried out fail without a record of their own.
TEST_F(PingTest, RunsThatCannotBeCarriedOut) {
  struct Case {
    const char* what;
    Netns ns;
    std::string addr, src;
  };
  const std::vector<Case> cases = {
      {"source not assigned", {{"10.100.0.1"}, false}, "10.100.0.1", "10.100.0.9"},
      {"source not an address", {{"10.100.0.1"}, false}, "10.100.0.1", "10.100.0.1/33"},
      {"no route to the address", {{}, false}, "10.100.0.1", ""},
      {"name that does not resolve", {{}, false}, "gateway.invalid", ""},
  };
  for (const auto& c : cases) {
    cap_.Clear();
    common::Error err;
    int fds_before = 0, fds_after = 0;
    ASSERT_FALSE(InNetns(c.ns, [&] {
      fds_before = supervision_test::OpenFdCount();
      err = NetworkPingHost(c.addr, c.src);
      fds_after = supervision_test::OpenFdCount();
    }));
    EXPECT_TRUE(err) << c.what;
    EXPECT_EQ(fds_after, fds_before) << c.what << ": socket left open";
    EXPECT_TRUE(cap_.Records().empty()) << c.what << ": " << cap_.Output();
  }
}

TEST_F(PingTest, NoPrivilegeForRawSockets) {
  common::Error err;
  ASSERT_FALSE(supervision_test::WithoutNetRaw([&] { err = NetworkPingHost("127.0.0.1", ""); }));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("socket"), std::string::npos) << err.message();
  EXPECT_TRUE(cap_.Records().empty());
}

// Answers echo requests by hand on a raw socket in a namespace whose kernel ignores them:
// answer(seq) says how many replies to send for a request, and junk replies come first.
class Responder {
 public:
  explicit Responder(std::function<int(uint16_t)> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void Send(std::vector<uint8_t> msg, const sockaddr_in& to) {
    msg[2] = msg[3] = 0;
    const uint16_t sum = icmp::Checksum(msg.data(), msg.size());
    msg[2] = static_cast<uint8_t>(sum >> 8);
    msg[3] = static_cast<uint8_t>(sum);
    ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void Answer(const uint8_t* req, size_t len, const sockaddr_in& from) {
    std::vector<uint8_t> reply(req, req + len);
    reply[0] = 0;
    const uint16_t seq = static_cast<uint16_t>((req[6] << 8) | req[7]);
    auto wrong_id = reply;
    wrong_id[5] ^= 1;
    auto wrong_tracking = reply;
    wrong_tracking.back() ^= 1;
    Send(wrong_id, from);
    Send(wrong_tracking, from);
    for (int i = 0; i < answers_(seq); ++i) Send(reply, from);
  }
  void Loop() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      const uint8_t* msg = nullptr;
      size_t len = 0;
      if (n <= 0 || icmp::StripIPHeader(buf.data(), static_cast<size_t>(n), &msg, &len)) continue;
      if (msg[0] == 8) Answer(msg, len, from);
    }
  }
  std::function<int(uint16_t)> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PingTest, OneOfTwoAnsweredIsHalfLoss) {
  // The second request is never answered, so every run lasts its whole limit; the responder's
  // answers to the first must come within it, which a loaded machine or an emulator can delay.
  // The limit grows until both answers are seen.
  for (auto limit = std::chrono::milliseconds(700);; limit *= 2) {
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
    icmp::Settings s;
    s.count = 2;
    s.interval = std::chrono::milliseconds(200);
    s.timeout = limit;
    common::Result<icmp::Stats> r = common::Error("the ping did not run");
    int replies = 0;
    ASSERT_FALSE(InNetns({{"10.100.0.1"}, true}, [&] {
      Responder responder([](uint16_t seq) { return seq == 0 ? 2 : 0; });  // seq 0 twice, seq 1 never
      r = icmp::Run("10.100.0.1", "", s, [&] { ++replies; });
    }));
    ASSERT_FALSE(r.err()) << r.err().message();
    const bool all_seen = r.value().received + r.value().duplicates >= 2;
    if (!all_seen && limit < std::chrono::seconds(11)) continue;
    EXPECT_EQ(r.value().sent, 2);
    EXPECT_EQ(r.value().received, 1);
    EXPECT_EQ(r.value().duplicates, 1);
    EXPECT_EQ(r.value().loss, 50.0);
    EXPECT_EQ(replies, 1);
    return;
  }
}

// ---- tunnel check and repair ----

class TunnelCheckTest : public PingTest {
 protected:
  void SetUp() override {
    PingTest::SetUp();
    r_.config.Service.Stunnel = "stunnel4";
    r_.config.Service.Udp2Tcp = "udp2tcp";
    r_.config.Service.WG = "wg-quick@meridane";
    r_.node.WG.Local.Address = "";
    r_.fixed.repair_pause = std::chrono::milliseconds(300);
  }
  // Runs NetworkCheckTunnel where the gateway is silent (or, with answering, replies).
  common::Error Check(bool answering, Clock::time_point* returned = nullptr) {
    common::Error err;
    EXPECT_FALSE(InNetns({{r_.fixed.tunnel_gateway}, !answering}, [&] {
      err = NetworkCheckTunnel(r_);
      if (returned) *returned = Clock::now();
    }));
    return err;
  }
};

TEST_F(TunnelCheckTest, GatewayAnswersAndNothingIsRestarted) {
  TestServiceManager sm(ManagerOptions({"stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service"}));
  ASSERT_EQ(sm.error(), "");
  r_.fixed.service_manager_address = sm.Address();

  const auto err = Check(true);
  ASSERT_FALSE(err) << err.message();
  // The node has no tunnel address here: the kernel picks the source, and says so.
  EXPECT_EQ(cap_.Messages(),
            (std::vector<std::string>{"No IPv4 tunnel address, the kernel picks the ping source",
                                      "Pong packet received", "Ping result", "Wireguard GW reachable"}));
  EXPECT_EQ(cap_.Find("Wireguard GW reachable")->level, log::Level::Debug);
  EXPECT_TRUE(sm.Calls().empty());
}

struct RepairCase {
  const char* what;
  std::vector<std::string> units;
  std::vector<std::string> refuse;
  std::vector<std::string> restarts;  // RestartUnit calls expected, in order
  std::string error;
  bool completed;
};

class RepairTest : public TunnelCheckTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RepairTest, RestartsInOrderWithPauses) {
  const auto& c = GetParam();
  // After a failed restart the return must come before a pause could have passed: an upper
  // bound, which a loaded machine or an emulator can overrun. The pause grows until the return
  // beats it; one taken after the failure never does.
  for (int64_t pause = 300;; pause *= 2) {
    SCOPED_TRACE("repair pause " + std::to_string(pause) + " ms");
    r_.fixed.repair_pause = std::chrono::milliseconds(pause);
    cap_.Clear();
    ManagerOptions opt(c.units);
    for (const auto& r : c.refuse) opt.Refuse(r);
    TestServiceManager sm(opt);
    ASSERT_EQ(sm.error(), "");
    r_.fixed.service_manager_address = sm.Address();

    Clock::time_point returned;
    const auto err = Check(false, &returned);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);

    const auto result = cap_.Find("Ping result");
    ASSERT_TRUE(result);
    EXPECT_EQ(FloatAttr(*result, "loss"), 100.0);
    const auto started = cap_.Find("WG ping failed, repair started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->level, log::Level::Warn);
    EXPECT_TRUE(started->attrs.empty());
    EXPECT_EQ(cap_.Find("Tunnel repair finished").has_value(), c.completed);
    for (const auto& r : cap_.Records()) EXPECT_EQ(r.Get("error"), "") << r.msg;

    EXPECT_EQ(sm.RestartedUnits(), c.restarts);
    std::vector<int64_t> at;
    for (const auto& call : sm.Calls())
      if (call.text.rfind("RestartUnit ", 0) == 0) at.push_back(call.millis);
    for (size_t i = 1; i < at.size(); ++i)
      EXPECT_GE(at[i] - at[i - 1], pause - 1) << "pause before restart " << i;
    const int64_t after_last = MonotonicMillis(returned) - sm.Calls().back().millis;
    if (c.completed) {
      EXPECT_GE(after_last, pause - 1) << "pause after the last restart";
      return;
    }
    if (after_last < pause || pause >= 4800) {
      EXPECT_LT(after_last, pause) << "no pause after a failed restart";
      return;
    }
  }
}

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.what; }

const std::vector<std::string> kAll = {"stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service"};

INSTANTIATE_TEST_SUITE_P(TunnelCheck, RepairTest,
                         ::testing::Values(RepairCase{"all restarted",
                                                      kAll,
                                                      {},
                                                      {"stunnel4.service replace", "udp2tcp.service replace",
                                                       "wg-quick@meridane.service replace"},
                                                      "Tunnel repair in progress",
                                                      true},
                                           RepairCase{"stunnel not loaded",
                                                      {"udp2tcp.service", "wg-quick@meridane.service"},
                                                      {},
                                                      {},
                                                      "Service not found: stunnel4",
                                                      false},
                                           RepairCase{"relay refused",
                                                      kAll,
                                                      {"udp2tcp.service"},
                                                      {"stunnel4.service replace", "udp2tcp.service replace"},
                                                      "Unit udp2tcp.service is masked.",
                                                      false},
                                           RepairCase{"WireGuard not loaded",
                                                      {"stunnel4.service", "udp2tcp.service"},
                                                      {},
                                                      {"stunnel4.service replace", "udp2tcp.service replace"},
                                                      "Service not found: wg-quick@meridane",
                                                      false}));

// What a repair is handed to run first (the loop takes the server's data there) runs once, after
// the silent ping and before any restart, and never while the gateway answers; a stop it reports
// ends the repair with nothing restarted and no line of its own (the work cut short named itself).
TEST_F(TunnelCheckTest, TheRepairsFirstStepRunsBeforeAnyRestart) {
  struct Case {
    const char* what;
    bool answering;
    bool stop;
    std::vector<std::string> restarts;
  };
  const Case cases[] = {
      {"gateway answers", true, false, {}},
      {"gateway silent",
       false,
       false,
       {"stunnel4.service replace", "udp2tcp.service replace", "wg-quick@meridane.service replace"}},
      {"stopped in the first step", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServiceManager sm{ManagerOptions(kAll)};
    ASSERT_EQ(sm.error(), "");
    r_.fixed.service_manager_address = sm.Address();
    r_.fixed.repair_pause = std::chrono::milliseconds(1);
    cap_.Clear();
    int runs = 0;
    size_t calls_then = 0;
    std::vector<std::string> before;
    common::Error err;
    EXPECT_FALSE(InNetns({{r_.fixed.tunnel_gateway}, !c.answering}, [&] {
      err = NetworkCheckTunnel(r_, [&]() -> common::Error {
        ++runs;
        calls_then = sm.Calls().size();
        before = cap_.Messages();
        return c.stop ? common::Error::Stopped("fetch cut short") : common::Error();
      });
    }));
    EXPECT_EQ(runs, c.answering ? 0 : 1);
    EXPECT_EQ(calls_then, 0u);
    if (!c.answering) {
      ASSERT_FALSE(before.empty());
      EXPECT_EQ(before.back(), "WG ping failed, repair started");
    }
    EXPECT_EQ(sm.RestartedUnits(), c.restarts);
    EXPECT_EQ(err.stopped(), c.stop);
    if (c.stop) {
      EXPECT_EQ(cap_.Messages().back(), "WG ping failed, repair started");
    }
  }
}

TEST_F(TunnelCheckTest, PingThatCannotRunStartsRepair) {
  TestServiceManager sm{ManagerOptions()};
  ASSERT_EQ(sm.error(), "");
  r_.fixed.service_manager_address = sm.Address();
  r_.node.WG.Local.Address = "10.100.0.9";  // not assigned in the namespace

  const auto err = Check(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Service not found: stunnel4");
  EXPECT_EQ(cap_.Messages(), std::vector<std::string>{"WG ping failed, repair started"});
}

TEST_F(TunnelCheckTest, SetupStopsAtFailingStunnelSetup) {
  const std::string dir = supervision_test::MakeTempDir();
  ASSERT_NE(dir, "");
  r_.config.Paths.Stunnel = dir + "/missing/stunnel";
  r_.config.Paths.WG = dir + "/missing/wireguard";
  r_.config.Paths.Data = dir;  // the list of the agent's files, never in the root directory
  r_.files = NodeFiles(r_.config, r_.fixed);
  TestServiceManager sm(ManagerOptions({"stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service"}));
  ASSERT_EQ(sm.error(), "");
  r_.fixed.service_manager_address = sm.Address();

  common::Error err;
  ASSERT_FALSE(InNetns({{r_.fixed.tunnel_gateway}, false}, [&] { err = NetworkSetup(r_); }));
  ASSERT_TRUE(err);
  const auto failed = cap_.Find("Stunnel setup failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Error);
  EXPECT_EQ(failed->Get("error"), err.message());
  EXPECT_FALSE(cap_.Find("WG setup failed"));
  EXPECT_FALSE(cap_.Find("Ping result"));
  EXPECT_FALSE(cap_.Find("Network check failed"));
  EXPECT_TRUE(sm.Calls().empty());
  supervision_test::RemoveTree(dir);
}

// ---- a stop request during the check and the repair ----

bool Eventually(const std::function<bool()>& pred) {
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A run far longer than the test: only the stop, requested once a request is on the wire, ends it.
TEST_F(PingTest, AStopEndsARunAtOnce) {
  icmp::Settings s;
  s.interval = std::chrono::minutes(10);
  s.timeout = std::chrono::minutes(10);
  common::Result<icmp::Stats> res = common::Error("not run");
  std::atomic<bool> seen{false};
  ASSERT_FALSE(InNetns({{"10.100.0.1"}, true}, [&] {
    supervision_test::EchoWatcher watcher;
    ASSERT_TRUE(watcher.ok());
    std::thread stopper([&] {
      seen = Eventually([&] { return !watcher.Sources().empty(); });
      r_.stop.Request();
    });
    res = icmp::Run("10.100.0.1", "", s, nullptr, &r_.stop);
    stopper.join();
  }));
  EXPECT_TRUE(seen.load());
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err().stopped()) << res.err().message();
  EXPECT_TRUE(cap_.Records().empty());
}

struct StopCase {
  const char* what;
  bool silent_manager;  // the first restart waits for the manager, else the pause after it does
  std::vector<std::string> restarts;
};

class RepairStopTest : public TunnelCheckTest, public ::testing::WithParamInterface<StopCase> {};

// The tunnel check with a silent gateway, stopped where it waits: nothing more is restarted, no
// failure is logged, and the error says it was the stop.
TEST_P(RepairStopTest, AStopEndsTheRepairAtOnce) {
  const auto& c = GetParam();
  ManagerOptions opt({"stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service"});
  if (c.silent_manager) opt.Silent();
  TestServiceManager sm(opt);
  ASSERT_EQ(sm.error(), "");
  r_.fixed.service_manager_address = sm.Address();
  r_.fixed.service_manager_timeout = std::chrono::minutes(10);
  r_.fixed.repair_pause = std::chrono::minutes(10);
  std::atomic<bool> seen{false};
  std::thread stopper([&] {
    seen = Eventually([&] { return c.silent_manager ? !sm.Calls().empty() : !sm.RestartedUnits().empty(); });
    r_.stop.Request();
  });
  const auto err = Check(false);
  stopper.join();
  EXPECT_TRUE(seen.load());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.stopped()) << err.message();
  EXPECT_EQ(sm.RestartedUnits(), c.restarts);
  EXPECT_EQ(cap_.Messages().back(), "Tunnel repair cut short by the stop");
  EXPECT_EQ(cap_.Find("Tunnel repair cut short by the stop")->level, log::Level::Info);
  EXPECT_FALSE(cap_.Find("Tunnel repair finished"));
  for (const auto& r : cap_.Records()) EXPECT_LE(r.level, log::Level::Warn) << r.msg;
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

INSTANTIATE_TEST_SUITE_P(TunnelCheck, RepairStopTest,
                         ::testing::Values(StopCase{"during a restart", true, {}},
                                           StopCase{"during a pause", false, {"stunnel4.service replace"}}));

// The gateway's ping itself, stopped while a request is out: no repair starts. The ping is short
// (a second): a machine too slow to stop it in time tries again.
TEST_F(TunnelCheckTest, AStopDuringThePingStartsNoRepair) {
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    TestServiceManager sm(
        ManagerOptions({"stunnel4.service", "udp2tcp.service", "wg-quick@meridane.service"}));
    ASSERT_EQ(sm.error(), "");
    r_.fixed.service_manager_address = sm.Address();
    r_.stop.Reset();
    cap_.Clear();
    common::Error err;
    std::atomic<bool> seen{false};
    ASSERT_FALSE(InNetns({{r_.fixed.tunnel_gateway}, true}, [&] {
      supervision_test::EchoWatcher watcher;
      ASSERT_TRUE(watcher.ok());
      std::thread stopper([&] {
        seen = Eventually([&] { return !watcher.Sources().empty(); });
        r_.stop.Request();
      });
      err = NetworkCheckTunnel(r_);
      stopper.join();
    }));
    EXPECT_TRUE(seen.load());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.stopped()) << err.message();
    if (cap_.Find("WG ping failed, repair started") && attempt < 5) continue;
    EXPECT_FALSE(cap_.Find("WG ping failed, repair started"));
    EXPECT_FALSE(cap_.Find("Ping result"));
    EXPECT_EQ(cap_.Messages().back(), "Tunnel check cut short by the stop");
    EXPECT_TRUE(sm.Calls().empty());
    return;
  }
}

}  // namespace
}  // namespace agent
