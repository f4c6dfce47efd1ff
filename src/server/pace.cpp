#include "server/pace.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/civil_date.h"
#include "common/random.h"
#include "log/log.h"

namespace agent::http {
namespace {

// Reads an HTTP date into seconds since 1970 (GMT): the three forms a recipient must take,
//   "Sun, 06 Nov 1994 08:49:37 GMT"   IMF-fixdate
//   "Sunday, 06-Nov-94 08:49:37 GMT"  the obsolete RFC 850 form
//   "Sun Nov  6 08:49:37 1994"        asctime
// Our own reader: libcurl's curl_getdate returns a time_t, which is 32 bits in Debian's armhf
// library and 64 in our code there.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : t_(text) {}

  bool Literal(std::string_view lit) {
    if (t_.substr(0, lit.size()) != lit) return false;
    t_.remove_prefix(lit.size());
    return true;
  }
  bool Letters(size_t min, size_t max) {
    size_t n = 0;
    while (n < t_.size() && ((t_[n] >= 'A' && t_[n] <= 'Z') || (t_[n] >= 'a' && t_[n] <= 'z'))) ++n;
    if (n < min || n > max) return false;
    t_.remove_prefix(n);
    return true;
  }
  bool Number(size_t digits, int& out) {
    if (t_.size() < digits) return false;
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      if (t_[i] < '0' || t_[i] > '9') return false;
      out = out * 10 + (t_[i] - '0');
    }
    t_.remove_prefix(digits);
    return true;
  }
  bool Month(int& out) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (Literal(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool Clock(int& h, int& m, int& s) {
    return Number(2, h) && Literal(":") && Number(2, m) && Literal(":") && Number(2, s);
  }
  bool End() const { return t_.empty(); }

 private:
  std::string_view t_;
};

std::optional<int64_t> HttpDate(std::string_view text, int64_t now_unix) {
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  bool read = false;
  if (DateReader r(text); r.Letters(3, 3) && r.Literal(", ")) {
    read = r.Number(2, day) && r.Literal(" ") && r.Month(month) && r.Literal(" ") && r.Number(4, year) &&
           r.Literal(" ") && r.Clock(h, m, s) && r.Literal(" GMT") && r.End();
  } else if (DateReader r2(text); r2.Letters(6, 9) && r2.Literal(", ")) {
    int yy = 0;
    read = r2.Number(2, day) && r2.Literal("-") && r2.Month(month) && r2.Literal("-") && r2.Number(2, yy) &&
           r2.Literal(" ") && r2.Clock(h, m, s) && r2.Literal(" GMT") && r2.End();
    // Two digits name the latest such year that is not more than 50 years ahead: in this
    // century's years, the last one's or (late in a century) the next one's.
    const int64_t this_year = common::CivilFromSeconds(now_unix).date.year;
    int64_t y = this_year - this_year % 100 + yy;
    if (y > this_year + 50) {
      y -= 100;
    } else if (y <= this_year - 50) {
      y += 100;
    }
    year = static_cast<int>(y);
  } else if (DateReader r3(text); r3.Letters(3, 3) && r3.Literal(" ") && r3.Month(month) && r3.Literal(" ")) {
    // asctime pads a one-digit day with a space.
    read = (r3.Literal(" ") ? r3.Number(1, day) : r3.Number(2, day)) && r3.Literal(" ") &&
           r3.Clock(h, m, s) && r3.Literal(" ") && r3.Number(4, year) && r3.End();
  }
  if (!read || h > 23 || m > 59 || s > 60) return std::nullopt;
  const int64_t days = common::DaysFromCivil(year, month, day);
  const common::CivilDate back = common::CivilFromDays(days);
  if (back.year != year || back.month != month || back.day != day) return std::nullopt;  // 31 Feb
  return days * 86400 + int64_t{h} * 3600 + int64_t{m} * 60 + s;
}

std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view text, int64_t now_unix) {
  return HttpDate(Trimmed(text), now_unix);
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix,
                                                    std::string_view date) {
  value = Trimmed(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Leading zeros say nothing: "0000000005" is five seconds.
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
    if (value.empty()) return std::nullopt;
    // More digits than any cap could use: clamp rather than overflow.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // Dates only from here; a sign or a fraction makes no date either.
  if (value.front() == '-' || value.front() == '+') return std::nullopt;
  // The server's own clock, when its answer says what that is: a node whose clock is a day off
  // still waits what the server meant.
  const int64_t reference = ParseHttpDate(date, now_unix).value_or(now_unix);
  const std::optional<int64_t> at = HttpDate(value, reference);
  if (!at || *at <= reference) return std::nullopt;
  return std::chrono::seconds(*at - reference);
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
  if (retry_after && (code == 429 || code == 503)) {
    // Capped while still in seconds: a date centuries ahead does not fit the clock's nanoseconds.
    const bool over_cap = *retry_after >= std::chrono::ceil<std::chrono::seconds>(lim.retry_after_cap);
    const Clock::duration asked =
        over_cap ? Clock::duration(lim.retry_after_cap) : Clock::duration(*retry_after);
    wait = std::max(wait, asked);
  }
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
