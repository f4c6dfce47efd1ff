// When the next request may go after failures and Retry-After answers.
#include "server/pace.h"

#include <gtest/gtest.h>

#include <chrono>

#include "log/log.h"
#include "support/log_capture.h"

namespace {

using agent::http::Clock;
using agent::http::Pace;
using agent::http::ParseRetryAfter;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-15T12:00:00Z
constexpr int64_t kNow = 1797336000;

TEST(ParseRetryAfter, SecondsDatesAndWhatCountsAsNone) {
  struct Case {
    const char* value;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {" 5 ", 5},
      {"1", 1},
      {"99999999999999", 999999999},  // clamped, the pace caps it further
      {"Tue, 15 Dec 2026 12:01:30 GMT", 90},
      {"Tuesday, 15-Dec-26 12:00:10 GMT", 10},          // the obsolete RFC 850 form
      {"Tue Dec 15 12:00:20 2026", 20},                 // asctime
      {"Tue Dec  5 12:00:20 2027", 30672020},           // asctime pads a one-digit day
      {"Fri, 01 Jan 2100 00:00:00 GMT", 2305108800},    // past 2038, the pace caps it
      {"Tue, 31 Feb 2027 12:00:00 GMT", std::nullopt},  // no such day
      {"Tue, 15 Dec 2026 12:01:30 UTC", std::nullopt},  // only GMT
      {"Tue, 15 Dec 2026 25:01:30 GMT", std::nullopt},
      {"Tue, 15 Foo 2026 12:01:30 GMT", std::nullopt},
      {"Tue, 15 Dec 2026 12:01:30 GMT trailing", std::nullopt},
      {"Tue, 15 Dec 2026 11:59:00 GMT", std::nullopt},  // in the past
      {"Tue, 15 Dec 2026 12:00:00 GMT", std::nullopt},  // now
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = ParseRetryAfter(c.value, kNow);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

// An RFC 850 date's two-digit year is the latest year with those digits that is not more than 50
// years ahead of now: read as 19yy or as 20yy alone, it turns past dates into waits or back.
TEST(ParseRetryAfter, TwoDigitYearsAreNeverMoreThanFiftyYearsAhead) {
  struct Case {
    const char* value;
    int64_t now;
    std::optional<int64_t> seconds;
  };
  // 2095-06-01T00:00:00Z, for years across the next century.
  constexpr int64_t k2095 = 3957724800;
  const Case cases[] = {
      {"Friday, 31-Dec-99 23:59:59 GMT", kNow, std::nullopt},    // 1999, not 2099
      {"Wednesday, 15-Dec-27 12:00:00 GMT", kNow, 365 * 86400},  // 2027, not 1927
      {"Tuesday, 15-Dec-76 12:00:00 GMT", kNow, 1577923200},     // 2076: 50 years ahead
      {"Thursday, 15-Dec-77 12:00:00 GMT", kNow, std::nullopt},  // 1977: 2077 is 51 ahead
      {"Wednesday, 01-Jun-95 00:00:10 GMT", k2095, 10},          // 2095
      {"Tuesday, 01-Jun-45 00:00:00 GMT", k2095, 1577836800},    // 2145: 50 years ahead
      {"Friday, 01-Jun-46 00:00:00 GMT", k2095, std::nullopt},   // 2046
      {"Monday, 01-Jun-05 00:00:00 GMT", k2095, 315532800},      // 2105, not 2005
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = ParseRetryAfter(c.value, c.now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

class PaceTest : public ::testing::Test {
 protected:
  PaceTest() {
    lim.cycle_pause = milliseconds(10000);
    lim.backoff_after = 3;
    lim.backoff_cap = milliseconds(300000);
    lim.retry_after_cap = milliseconds(3600000);
  }
  // The draw in [0, 1) the pace gets next.
  double draw = 1.0 - 1e-12;
  agent::Constants lim;
  Pace pace{[this] { return draw; }};
  Clock::time_point t0 = Clock::now();
  testsupport::LogCapture cap;

  Clock::duration WaitAfter(long code, std::optional<seconds> retry = std::nullopt) {
    pace.Record(lim, code, retry, t0, kNow);
    return pace.next() > t0 ? pace.next() - t0 : Clock::duration::zero();
  }
};

TEST_F(PaceTest, OneOrTwoFailuresKeepTheRhythmThenTheWaitGrowsToItsCap) {
  // Failures of every kind: no answer, 5xx, 429.
  EXPECT_EQ(WaitAfter(0), Clock::duration::zero());
  EXPECT_EQ(WaitAfter(503), Clock::duration::zero());
  EXPECT_TRUE(pace.Ready(t0));
  // The largest draw shows each ceiling: one period, then doubled, up to five minutes.
  const int64_t ceilings_s[] = {10, 20, 40, 80, 160, 300, 300, 300};
  for (const int64_t ceiling : ceilings_s) {
    const auto wait = WaitAfter(429);
    EXPECT_GT(wait, seconds(ceiling) - milliseconds(1));
    EXPECT_LE(wait, seconds(ceiling));
    EXPECT_FALSE(pace.Ready(t0));
    EXPECT_TRUE(pace.Ready(t0 + seconds(ceiling)));
  }
  EXPECT_EQ(pace.failures(), 10);
  // An answer ends it at once.
  EXPECT_EQ(WaitAfter(202), Clock::duration::zero());
  EXPECT_EQ(pace.failures(), 0);
  EXPECT_TRUE(pace.Ready(t0));
  ASSERT_TRUE(pace.snapshot().last_answered);
  EXPECT_EQ(*pace.snapshot().last_answered, kNow);
}

// Every failure past the doubling's reach still waits the cap: a shift that ran on would wrap
// (to 0 in 32 bits, to garbage in 64) and let a fleet hammer a failed server.
TEST_F(PaceTest, TheWaitStaysAtItsCapHoweverManyFailuresFollow) {
  // Each request goes when the wait before it is over, as on a device.
  Clock::time_point at = t0;
  auto wait_after_failure = [&] {
    pace.Record(lim, 503, std::nullopt, at, kNow);
    const auto wait = pace.next() > at ? pace.next() - at : Clock::duration::zero();
    at += std::max<Clock::duration>(wait, lim.cycle_pause);
    return wait;
  };
  for (int failure = 1; failure <= 200; ++failure) {
    SCOPED_TRACE(failure);
    const auto wait = wait_after_failure();
    if (failure < 8) continue;  // from the third failure on, 10 s doubled: past five minutes at the eighth
    EXPECT_GT(wait, seconds(300) - milliseconds(1));
    EXPECT_LE(wait, seconds(300));
  }
  EXPECT_EQ(pace.failures(), 200);
  // A middle draw: half the cap, whatever the count.
  draw = 0.5;
  for (int more = 0; more < 100; ++more) EXPECT_EQ(wait_after_failure(), seconds(150)) << pace.failures();
}

TEST_F(PaceTest, FullJitterDrawsTheWaitFromZeroToTheCeiling) {
  for (const double d : {0.0, 0.25, 0.5}) {
    Pace p([d] { return d; });
    for (int i = 0; i < 3; ++i) p.Record(lim, 500, std::nullopt, t0, kNow);
    const Clock::duration waited = p.next() > t0 ? p.next() - t0 : Clock::duration::zero();
    EXPECT_EQ(waited, std::chrono::duration_cast<Clock::duration>(seconds(10) * d)) << d;
  }
}

TEST_F(PaceTest, AnswersThatAreNoFailureNeverWait) {
  for (const long code : {200L, 201L, 202L, 301L, 400L, 401L, 404L, 409L, 499L}) {
    SCOPED_TRACE(code);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(WaitAfter(code, seconds(60)), Clock::duration::zero());
    EXPECT_EQ(pace.failures(), 0);
  }
}

TEST_F(PaceTest, RetryAfterIsHonouredFor429And503OnlyAndCapped) {
  struct Case {
    long code;
    std::optional<seconds> retry;
    Clock::duration want;
  };
  const Case cases[] = {
      {503, seconds(30), seconds(30)},
      {429, seconds(45), seconds(45)},
      {503, seconds(7200), seconds(3600)},  // at most an hour
      {500, seconds(30), Clock::duration::zero()},
      {502, seconds(30), Clock::duration::zero()},
      {503, std::nullopt, Clock::duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Pace fresh([] { return 0.0; });
    fresh.Record(lim, c.code, c.retry, t0, kNow);
    EXPECT_EQ(fresh.next() > t0 ? fresh.next() - t0 : Clock::duration::zero(), c.want);
  }
  // Beside a backoff, the longer of the two counts.
  draw = 0.0;
  WaitAfter(500);
  WaitAfter(500);
  EXPECT_EQ(WaitAfter(503, seconds(25)), seconds(25));
}

// A date centuries ahead is a wait of the cap like any other too long: read from the answer as
// the client reads it, it must neither overflow the clock nor let the node ask again at once.
TEST_F(PaceTest, ARetryAfterDateCenturiesAheadWaitsTheCap) {
  const char* date = "Tue, 15 Dec 2026 12:00:00 GMT";
  struct Case {
    const char* value;
    Clock::duration want;
  };
  const Case cases[] = {
      {"Fri, 01 Jan 2100 00:00:00 GMT", seconds(3600)},
      {"Sat, 01 Jan 2400 00:00:00 GMT", seconds(3600)},  // past what nanoseconds hold (2318)
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(3600)},
      {"99999999999999", seconds(3600)},
      {"Tue, 15 Dec 2026 12:59:59 GMT", seconds(3599)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const long code : {429L, 503L}) {
      Pace fresh([] { return 0.0; });
      fresh.Record(lim, code, ParseRetryAfter(c.value, kNow, date), t0, kNow);
      EXPECT_FALSE(fresh.Ready(t0 + c.want - seconds(1)));
      EXPECT_EQ(fresh.next() - t0, c.want);
    }
  }
}

TEST_F(PaceTest, TheLogSaysOnceWhenRequestsWaitAndOnceWhenTheServerAnswers) {
  for (int i = 0; i < 8; ++i) WaitAfter(0);
  WaitAfter(202);
  WaitAfter(202);
  std::vector<agent::log::Record> shown;
  for (const auto& r : cap.Records())
    if (static_cast<int>(r.level) >= static_cast<int>(agent::log::Level::Info)) shown.push_back(r);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].msg, "Server requests paused");
  EXPECT_EQ(shown[0].level, agent::log::Level::Warn);
  EXPECT_EQ(shown[0].Get("failures"), "3");
  EXPECT_TRUE(shown[0].Has("wait"));
  EXPECT_EQ(shown[1].msg, "Server answers again");
  EXPECT_EQ(shown[1].level, agent::log::Level::Info);
  EXPECT_EQ(shown[1].Get("failures"), "8");
}

}  // namespace

namespace {

using agent::http::ParseHttpDate;

// A node whose clock is off reads an HTTP-date Retry-After against the answer's own Date, so it
// waits what the server meant; without a Date that reads, against its own clock as before.
TEST(ParseRetryAfter, ADateIsMeasuredAgainstTheAnswersDate) {
  struct Case {
    const char* name;
    const char* value;
    const char* date;
    std::optional<int64_t> seconds;
  };
  // The server's "now + 120 s" at 2026-12-15T12:00:00Z; the node's clock is kNow unless skewed.
  const Case cases[] = {
      {"clocks agree", "Tue, 15 Dec 2026 12:02:00 GMT", "Tue, 15 Dec 2026 12:00:00 GMT", 120},
      {"server a day ahead of the node", "Wed, 16 Dec 2026 12:02:00 GMT", "Wed, 16 Dec 2026 12:00:00 GMT",
       120},
      {"server a day behind the node", "Mon, 14 Dec 2026 12:02:00 GMT", "Mon, 14 Dec 2026 12:00:00 GMT", 120},
      {"server years behind", "Thu, 01 Jan 1970 00:02:00 GMT", "Thu, 01 Jan 1970 00:00:00 GMT", 120},
      {"Date in the RFC 850 form", "Wed, 16 Dec 2026 12:00:30 GMT", "Wednesday, 16-Dec-26 12:00:00 GMT", 30},
      {"Date in the asctime form", "Wed, 16 Dec 2026 12:00:30 GMT", "Wed Dec 16 12:00:00 2026", 30},
      {"Date with white space around it", "Wed, 16 Dec 2026 12:00:30 GMT",
       " Wed, 16 Dec 2026 12:00:00 GMT\r\n", 30},
      {"a date before the server's now", "Wed, 16 Dec 2026 11:59:00 GMT", "Wed, 16 Dec 2026 12:00:00 GMT",
       std::nullopt},
      {"delta-seconds do not look at the Date", "120", "Wed, 16 Dec 2026 12:00:00 GMT", 120},
      // A Date that does not read is no clock: the node's own is used.
      {"malformed Date", "Tue, 15 Dec 2026 12:02:00 GMT", "yesterday", 120},
      {"Date with a zone other than GMT", "Tue, 15 Dec 2026 12:02:00 GMT", "Wed, 16 Dec 2026 12:00:00 UTC",
       120},
      {"Date on no such day", "Tue, 15 Dec 2026 12:02:00 GMT", "Tue, 31 Feb 2026 12:00:00 GMT", 120},
      {"empty Date", "Tue, 15 Dec 2026 12:02:00 GMT", "", 120},
      {"malformed Date, date past by the node's clock", "Mon, 14 Dec 2026 12:02:00 GMT", "soon",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseRetryAfter(c.value, kNow, c.date);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

// Leading zeros say nothing about the size of a delta: they are not read as a number too large
// to hold.
TEST(ParseRetryAfter, DeltaSecondsMayCarryLeadingZeros) {
  struct Case {
    const char* value;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"0000000005", 5},
      {"05", 5},
      {"000000000000000000000120", 120},
      {"0000000000", std::nullopt},
      {"00", std::nullopt},
      {"0001000000000", 999999999},  // still clamped when the digits that count are too many
      {"999999999", 999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = ParseRetryAfter(c.value, kNow);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

TEST(ParseHttpDate, ReadsTheThreeFormsAndNothingElse) {
  EXPECT_EQ(ParseHttpDate("Tue, 15 Dec 2026 12:00:00 GMT", 0), kNow);
  EXPECT_EQ(ParseHttpDate("Tuesday, 15-Dec-26 12:00:00 GMT", kNow), kNow);
  EXPECT_EQ(ParseHttpDate("Tue Dec 15 12:00:00 2026", 0), kNow);
  EXPECT_EQ(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", kNow), 0);
  for (const char* none : {"", "120", "Tue, 15 Dec 2026 12:00:00", "2026-12-15T12:00:00Z"}) {
    EXPECT_FALSE(ParseHttpDate(none, kNow).has_value()) << none;
  }
}

}  // namespace
