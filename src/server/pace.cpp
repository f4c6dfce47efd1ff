#include "server/pace.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "common/random.h"
#include "log/log.h"

namespace agent::http {

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // More digits than any cap could use: clamp rather than overflow.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    const int64_t s = std::stoll(std::string(value));
    if (s <= 0) return std::nullopt;
    return std::chrono::seconds(s);
  }
  // Dates only from here; a sign or a fraction makes no date either.
  if (value.front() == '-' || value.front() == '+') return std::nullopt;
  const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
  if (at == static_cast<time_t>(-1) || static_cast<int64_t>(at) <= now_unix) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(at) - now_unix);
}

Pace::Pace(std::function<double()> random) : random_(random ? std::move(random) : common::RandomUnit) {}

void Pace::Record(const Constants& lim, long code, std::optional<std::chrono::seconds> retry_after,
                  Clock::time_point now, int64_t now_unix) {
  if (!FailedExchange(code)) {
    if (waiting_) log::Info("Server answers again", {{"failures", failures_}});
    failures_ = 0;
    waiting_ = false;
    next_ = Clock::time_point{};
    last_answered_ = now_unix;
    return;
  }
  ++failures_;
  Clock::duration wait{0};
  if (failures_ >= lim.backoff_after) {
    // One period, doubled per further failure; the shift stops well before it could overflow.
    const int doublings = std::min(failures_ - lim.backoff_after, 20);
    const auto ceiling =
        std::min<Clock::duration>(lim.cycle_pause * (int64_t{1} << doublings), lim.backoff_cap);
    wait = std::chrono::duration_cast<Clock::duration>(ceiling * random_());
  }
  if (retry_after && (code == 429 || code == 503))
    wait = std::max<Clock::duration>(wait, std::min<Clock::duration>(*retry_after, lim.retry_after_cap));
  if (wait <= Clock::duration::zero()) return;
  next_ = now + wait;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  if (waiting_) {
    log::Debug("Server requests paused", {{"failures", failures_}, log::Duration("wait", nanos)});
    return;
  }
  waiting_ = true;
  log::Warn("Server requests paused", {{"failures", failures_}, log::Duration("wait", nanos)});
}

}  // namespace agent::http
