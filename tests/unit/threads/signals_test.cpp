// The signal task beside the main loop, driven in-process: stop requests, hangup re-reads and
// the lock that keeps them apart (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/loop.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "config/config.h"
#include "log/log.h"
#include "support/lifecycle_env.h"
#include "support/log_capture.h"

namespace {

using namespace lifecycle_test;

TEST(OneSlot, HoldsOneValueAndDropsWhatFindsItFull) {
  agent::OneSlot<int> slot;
  EXPECT_FALSE(slot.TryTake());
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_FALSE(slot.TryPut(2));
  EXPECT_EQ(slot.TryTake(), 1);
  EXPECT_FALSE(slot.TryTake());
  EXPECT_TRUE(slot.TryPut(3));
  EXPECT_FALSE(slot.ReplaceIf([](const int& v) { return v == 9; }, 4));
  EXPECT_TRUE(slot.ReplaceIf([](const int& v) { return v == 3; }, 5));
  EXPECT_EQ(slot.Take(), 5);
}

TEST(OneSlot, TakeWaitsForAnotherThread) {
  agent::OneSlot<int> slot;
  std::atomic<int> got{0};
  std::atomic<bool> taking{false};
  std::thread taker([&] {
    taking = true;
    got = slot.Take();
  });
  // A Take that did not wait would have returned by the end of this pause; the pause starts
  // only once the taker runs, however late a loaded machine schedules it.
  EXPECT_TRUE(WaitFor([&] { return taking.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(slot.TryPut(7));
  taker.join();
  EXPECT_EQ(got.load(), 7);
}

TEST(OneSlot, ConcurrentPutsNeverLoseOrDuplicateAValue) {
  agent::OneSlot<int> slot;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  int taken = 0;
  std::thread putter([&] {
    for (int i = 0; i < 20000; ++i) accepted += slot.TryPut(i);
    stop = true;
  });
  while (!stop.load()) taken += slot.TryTake().has_value();
  putter.join();
  taken += slot.TryTake().has_value();
  EXPECT_EQ(taken, accepted.load());
}

TEST(DeliverSignal, FullSlotDropsExceptAStopOverAHangup) {
  // Nothing takes from the slot here: every earlier test's records ended their signal task.
  struct Case {
    int held, arriving;
    bool accepted;
    int then_held;
  };
  const Case cases[] = {
      {SIGHUP, SIGHUP, false, SIGHUP},  {SIGHUP, SIGINT, true, SIGINT},    {SIGHUP, SIGTERM, true, SIGTERM},
      {SIGINT, SIGTERM, false, SIGINT}, {SIGTERM, SIGHUP, false, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + "+" + std::to_string(c.arriving));
    agent::signalsChan.Clear();
    ASSERT_TRUE(agent::DeliverSignal(c.held));
    EXPECT_EQ(agent::DeliverSignal(c.arriving), c.accepted);
    EXPECT_EQ(agent::signalsChan.TryTake(), c.then_held);
  }
}

class SignalTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgent(r_, dir_, "127.0.0.1:" + std::to_string(ClosedPort()));
    agent::log::Install(agent::log::Level::Debug);
  }
  void TearDown() override {
    if (runner_.joinable()) {
      agent::DeliverSignal(SIGTERM);
      runner_.join();
    }
    EndSignalTask();
  }
  void StartLoop() {
    runner_ = std::thread([this] {
      // The loop's thread is its main task: the owner of the programs is made there.
      agent::Programs programs(&r_.stop);
      agent::Run(r_, programs);
    });
  }
  bool Logged(const std::string& msg, int times = 1) const {
    return WaitFor([&] { return Count(cap_.Messages(), msg) >= times; });
  }

  AgentDir dir_;
  agent::Records r_;
  // The programs' owner of the test's thread, which runs the preparation as the main task would.
  agent::Programs programs_{&r_.stop};
  testsupport::LogCapture cap_;
  std::thread runner_;
};

TEST_F(SignalTaskTest, StopSignalEndsTheTaskAndTheLoopOnce) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    cap_.Clear();
    std::filesystem::remove(dir_.Data("state.json"));
    agent::Prepare(r_, programs_);
    StartLoop();
    ASSERT_TRUE(Logged("Cicle finished", 2));
    ASSERT_TRUE(agent::DeliverSignal(signo));
    runner_.join();
    auto msgs = cap_.Messages();
    const int received = IndexOf(msgs, "Signal received");
    const int handler_end = IndexOf(msgs, "Exiting singnal handler", received);
    const int loop_end = IndexOf(msgs, "Exiting main loop", handler_end);
    ASSERT_GE(received, 0);
    ASSERT_GT(handler_end, received);
    ASSERT_GT(loop_end, handler_end);
    EXPECT_EQ(cap_.Find("Signal received")->Get("signal"), agent::log::SignalName(signo));
    EXPECT_EQ(cap_.Find("Exiting main loop")->level, agent::log::Level::Info);
    // The way out writes the state once more.
    EXPECT_EQ(IndexOf(msgs, "State dumped", loop_end), loop_end + 1);
    EXPECT_EQ(msgs.back(), "State dumped");
    EXPECT_NE(Slurp(dir_.Data("state.json")), "<missing>");

    // The task has ended: a further stop or hangup is held in the slot and nothing acts on it.
    const size_t before = cap_.Messages().size();
    agent::DeliverSignal(SIGHUP);
    agent::DeliverSignal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cap_.Messages().size(), before);
    EXPECT_FALSE(agent::TakeStopRequest());
    agent::signalsChan.Clear();
  }
}

TEST_F(SignalTaskTest, HangupReReadsConfigurationAndStateButNotTheLogLevel) {
  r_.config_path = dir_.Path("agent.ini");
  Spit(r_.config_path, dir_.Ini("127.0.0.1:1", "debug"));
  ASSERT_FALSE(agent::ReadConfig(r_.config_path, r_.config));
  agent::Prepare(r_, programs_);
  ASSERT_EQ(r_.config.Paths.Data, dir_.Path("data"));

  // A new data directory holding a state file, a new log level and a new type.
  std::filesystem::create_directory(dir_.Path("data2"));
  Spit(dir_.Path("data2/state.json"), "{\"status\":7,\"hostname\":\"from-new-dir\"}", 0600);
  std::string ini = dir_.Ini("127.0.0.1:1", "error", dir_.Path("data2"));
  ini.replace(ini.find("type = kiosk"), 12, "type = other");
  Spit(r_.config_path, ini);
  ASSERT_TRUE(agent::DeliverSignal(SIGHUP));
  ASSERT_TRUE(WaitFor([this] {
    std::lock_guard<std::mutex> lock(r_.lock);
    return r_.node.Status == model::BANNED;
  }));
  std::lock_guard<std::mutex> lock(r_.lock);
  EXPECT_EQ(r_.config.Paths.Data, dir_.Path("data2"));
  EXPECT_EQ(r_.config.Global.LogLevel, "error");
  EXPECT_EQ(agent::log::MinLevel(), agent::log::Level::Debug);
  EXPECT_EQ(r_.node.Hostname, "from-new-dir");
  EXPECT_EQ(r_.node.Type, "kiosk");  // only a new start takes a new type
  auto sig = cap_.Find("Signal received");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Get("signal"), "hangup");
  EXPECT_GT(IndexOf(cap_.Messages(), "Re-read configs"), IndexOf(cap_.Messages(), "Signal received"));
}

// An operator who fixes agent.ini before the node registered reloads, and the fix is used.
TEST_F(SignalTaskTest, HangupTakesTheConfiguredServerBeforeRegistration) {
  r_.config_path = dir_.Path("agent.ini");
  Spit(r_.config_path, dir_.Ini("wrong.invalid", "debug"));
  ASSERT_FALSE(agent::ReadConfig(r_.config_path, r_.config));
  agent::Prepare(r_, programs_);
  {
    std::lock_guard<std::mutex> lock(r_.lock);
    ASSERT_EQ(r_.node.Api, "wrong.invalid");
  }
  Spit(r_.config_path, dir_.Ini("127.0.0.1:1", "debug"));
  cap_.Clear();
  ASSERT_TRUE(agent::DeliverSignal(SIGHUP));
  ASSERT_TRUE(Logged("Server in use"));
  std::lock_guard<std::mutex> lock(r_.lock);
  EXPECT_EQ(r_.node.Api, "127.0.0.1:1");
  EXPECT_EQ(cap_.Find("Server in use")->Get("server"), "127.0.0.1:1");
  EXPECT_EQ(cap_.Find("Server in use")->Get("from"), "configuration");
}

TEST_F(SignalTaskTest, HangupBurstDuringCyclesKeepsTheLoopGoing) {
  r_.config_path = dir_.Path("agent.ini");
  Spit(r_.config_path, dir_.Ini("127.0.0.1:" + std::to_string(ClosedPort()), "debug"));
  ASSERT_FALSE(agent::ReadConfig(r_.config_path, r_.config));
  r_.fixed.cycle_pause = std::chrono::milliseconds(1);
  agent::Prepare(r_, programs_);
  StartLoop();
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    accepted += agent::DeliverSignal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ASSERT_TRUE(Logged("Re-read configs", accepted > 0 ? 1 : 0));
  const int cycles = Count(cap_.Messages(), "Cicle finished");
  ASSERT_TRUE(Logged("Cicle finished", cycles + 2));  // still cycling after the burst
  agent::DeliverSignal(SIGTERM);
  runner_.join();
  const auto msgs = cap_.Messages();
  EXPECT_GE(Count(msgs, "Re-read configs"), 1);
  EXPECT_LE(Count(msgs, "Re-read configs"), accepted);
  EXPECT_EQ(Count(msgs, "Exiting main loop"), 1);
  // Registration failed each cycle and the node stayed where it was.
  EXPECT_EQ(r_.node.Status, model::SETUPPED);
}

// A hangup whose re-read waits for a busy cycle must not hold a stop back: the work the cycle
// waits on ends only once the stop is requested.
TEST_F(SignalTaskTest, AStopAfterAHangupReachesABusyCycle) {
  r_.config_path = dir_.Path("agent.ini");
  Spit(r_.config_path, dir_.Ini("127.0.0.1:1", "debug"));
  ASSERT_FALSE(agent::ReadConfig(r_.config_path, r_.config));
  agent::Prepare(r_, programs_);
  {
    // The cycle, busy with the records.
    std::unique_lock<std::mutex> busy(r_.lock);
    ASSERT_TRUE(agent::DeliverSignal(SIGHUP));
    ASSERT_TRUE(Logged("Re-read configs"));
    ASSERT_TRUE(agent::DeliverSignal(SIGTERM));
    EXPECT_TRUE(r_.stop.WaitFor(std::chrono::seconds(60)));
  }
  r_.signal_task.Collect();
  EXPECT_TRUE(agent::TakeStopRequest());
  EXPECT_TRUE(Logged("Exiting singnal handler"));
  // The re-read was given up: the records were not read again.
  EXPECT_EQ(Count(cap_.Messages(), "Server in use"), 1);
}

// A TCP listener that never accepts: a connection completes in the kernel, TLS never starts.
struct MuteListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  MuteListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~MuteListener() { ::close(fd); }
  bool Connected() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

// The loop stopped while its registration waits for a server that never answers: it ends at once
// and as ever, the node's status unchanged and nothing held against the server.
TEST_F(SignalTaskTest, AStopEndsAStalledRegistrationAndTheLoop) {
  MuteListener mute;
  ASSERT_GT(mute.port, 0);
  ResetAgent(r_, dir_, "127.0.0.1:" + std::to_string(mute.port));
  r_.fixed.http_connect_timeout = std::chrono::minutes(10);
  r_.fixed.http_handshake_timeout = std::chrono::minutes(10);
  r_.fixed.http_exchange_timeout = std::chrono::minutes(10);
  agent::Prepare(r_, programs_);
  StartLoop();
  ASSERT_TRUE(WaitFor([&] { return mute.Connected(); }));
  ASSERT_TRUE(agent::DeliverSignal(SIGTERM));
  runner_.join();
  const auto msgs = cap_.Messages();
  const int cut = IndexOf(msgs, "Request cut short by the stop");
  ASSERT_GE(cut, 0);
  EXPECT_GT(IndexOf(msgs, "Exiting main loop", cut), cut);
  EXPECT_EQ(msgs.back(), "State dumped");
  // From the signal on, nothing is logged as a failure (a first start's own records come before).
  const auto recs = cap_.Records();
  for (size_t i = static_cast<size_t>(IndexOf(msgs, "Signal received")); i < recs.size(); ++i)
    EXPECT_LT(recs[i].level, agent::log::Level::Warn) << recs[i].msg;
  EXPECT_FALSE(cap_.Find("Node registering failed"));
  EXPECT_EQ(r_.node.Status, model::SETUPPED);
  EXPECT_EQ(r_.client.pace().failures, 0);
}

}  // namespace
