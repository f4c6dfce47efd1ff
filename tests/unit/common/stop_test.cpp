// The stop request as blocking work watches it, and the error of work it cut short.
#include "common/stop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/error.h"

namespace {

using namespace std::chrono_literals;

bool Readable(const common::Stop& stop) {
  pollfd p{stop.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Stop, ARequestWakesAWaitAndStaysReadableUntilReset) {
  common::Stop stop;
  ASSERT_GE(stop.fd(), 0);
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(Readable(stop));
  EXPECT_FALSE(stop.WaitFor(1ms));

  // Only the request can end this wait.
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = stop.WaitFor(10min); });
  stop.Request();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(stop.requested());
  // Every later look sees it, however many there are.
  EXPECT_TRUE(Readable(stop));
  EXPECT_TRUE(Readable(stop));
  EXPECT_TRUE(stop.WaitFor(0ms));

  stop.Request();  // twice is once
  stop.Reset();
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(Readable(stop));
  EXPECT_FALSE(stop.WaitFor(1ms));
}

TEST(Stop, AStoppedErrorIsAFailureThatSaysSo) {
  const common::Error stopped = common::Error::Stopped("cut short");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stopped.stopped());
  EXPECT_EQ(stopped.message(), "cut short");
  EXPECT_FALSE(common::Error("broke").stopped());
  EXPECT_FALSE(common::Error().stopped());
  // It keeps saying so through a Result.
  const common::Result<int> r = stopped;
  EXPECT_TRUE(r.err().stopped());
}

}  // namespace
