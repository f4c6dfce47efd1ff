/*
 * Pairs an atomic flag with an eventfd, so that a stop can be both tested cheaply and waited for
 * in poll. The flag decides; the descriptor only wakes sleepers, and waits fall back to short
 * sleeps without it.
 */
#include "common/stop.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace common {

Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stop::Request() {
  // Set before the write, so a waiter woken by the descriptor already finds the flag true.
  requested_.store(true, std::memory_order_release);
  if (!fd_.valid()) return;
  const uint64_t one = 1;
  // A full counter is still readable; nothing else can go wrong with an eventfd write.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Stop::Reset() {
  requested_.store(false, std::memory_order_release);
  if (!fd_.valid()) return;
  uint64_t count = 0;
  // One read zeroes the counter however many requests were added; with none pending, the
  // non-blocking descriptor returns at once.
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool Stop::WaitFor(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (requested()) return true;
    // Rounded up, so a remaining 0.4 ms polls for 1 ms instead of spinning with a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!fd_.valid()) {
      std::this_thread::sleep_for(std::min(left, kStopLookInterval));
      continue;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
  }
}

}  // namespace common
