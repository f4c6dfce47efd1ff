#pragma once
// When the next request to the management server may go. A fleet's devices all talk to one
// server: one that fails or says it is busy must not get the full rate from every node.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "config/constants.h"

namespace agent::http {

using Clock = std::chrono::steady_clock;

// An exchange failed when no answer came (code 0), or the server said it could not serve it.
inline bool FailedExchange(long code) { return code == 0 || code == 429 || code >= 500; }

// A Retry-After value as the wait from now: delta-seconds ("120", "0000000005") or an HTTP date.
// Nothing for a value that is empty, unparsable, negative or in the past. now_unix: the wall
// clock, seconds. date: the same answer's Date header; a date is measured against it when it is
// a valid HTTP date (the server's clock names both, whatever ours says), else against now_unix.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix,
                                                    std::string_view date = {});

// An HTTP date in any of the three forms a recipient must take, as seconds since 1970 (GMT);
// nothing when it is none. now_unix places a two-digit year.
std::optional<int64_t> ParseHttpDate(std::string_view text, int64_t now_unix);

class Pace {
 public:
  // random: uniform in [0, 1), the kernel's secure source unless a test hands its own.
  explicit Pace(std::function<double()> random = nullptr);

  // Takes an exchange's outcome: the answer's code (0: no answer) and its Retry-After.
  // After backoff_after failures in a row the next request waits a random time up to
  // cycle_pause * 2^(failures - backoff_after), at most backoff_cap ("full jitter"); a 429 or
  // 503 with Retry-After makes it wait at least that long (at most retry_after_cap). The first
  // answered exchange ends it. Logs once when requests start to wait and once when the server
  // answers again.
  void Record(const Constants& lim, long code, std::optional<std::chrono::seconds> retry_after,
              Clock::time_point now, int64_t now_unix);

  bool Ready(Clock::time_point now) const { return now >= next_; }
  // Drops the failures and the wait (the last answer's time stays): they were another server's.
  void Forget() {
    failures_ = 0;
    waiting_ = false;
    next_ = {};
  }

  struct Snapshot {
    int failures = 0;
    Clock::time_point next{};
    std::optional<int64_t> last_answered;
  };
  Snapshot snapshot() const { return {failures_, next_, last_answered_}; }
  Clock::time_point next() const { return next_; }
  int failures() const { return failures_; }
  // Wall clock (unix seconds) of the last answered exchange; nothing before the first.
  std::optional<int64_t> last_answered() const { return last_answered_; }

 private:
  std::function<double()> random_;
  int failures_ = 0;
  bool waiting_ = false;  // the log has been told that requests wait
  Clock::time_point next_{};
  std::optional<int64_t> last_answered_;
};

}  // namespace agent::http
