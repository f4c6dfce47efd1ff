#pragma once
// The stop request as blocking work sees it. The signal task requests it; a device program, a
// server exchange, a ping, a call to the service manager or a pause that is waiting at that
// moment watches its descriptor and ends at once.
#include <atomic>
#include <chrono>

#include "common/fs.h"

namespace common {

class Stop {
 public:
  Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // From now on requested() is true and fd() is readable. Any thread may call it.
  void Request();
  // Not requested again; only while nothing waits on it (before a start's work begins).
  void Reset();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Readable from the request on, for poll(). -1 when the process had no descriptor to spare:
  // then waits look at requested() at short intervals.
  int fd() const { return fd_.get(); }
  // Waits up to `limit`; true as soon as the stop is requested (at once when it already was).
  bool WaitFor(std::chrono::milliseconds limit) const;

 private:
  std::atomic<bool> requested_{false};
  ScopedFd fd_;
};

// How often a wait without the descriptor looks at the request.
inline constexpr std::chrono::milliseconds kStopLookInterval{50};

}  // namespace common
