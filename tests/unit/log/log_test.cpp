/*
 * Checks the log output from the bottom up: how texts, bytes, floats and durations are written,
 * how FormatLine joins them into one line, and how the installed logger filters by level and
 * prefixes lines for the journal. Most tests walk a table of inputs and compare the exact text.
 * The TZ variable, the minimum level and the journal switch belong to the whole process, so tests
 * reset what they change: ZoneGuard for the zone, explicit calls for the others.
 */
#include "log/log.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "support/model_fixtures.h"

namespace {

namespace log = agent::log;

// Sets the local time zone for one test and puts the earlier one back.
class ZoneGuard {
 public:
  // Copies the old value into a string before setenv, because the pointer from getenv may stop
  // being valid once the environment changes. tzset then makes the C library take up the new zone.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty text; the destructor removes the variable in the
  // first case and restores it in the second.
  bool had_ = false;
};

// 2031-05-06T05:08:09.123999999Z
constexpr int64_t kInstant = 1935810489123999999;

// Quoting is decided for the whole text: one space, equals sign, double quote, control character
// or invalid UTF-8 byte is enough, and so is an empty text. A backslash alone does not ask for
// quotes, yet it is doubled once something else does.
TEST(LogQuoteText, BareOrQuoted) {
  struct Case {
    std::string in, want;
  };
  // Invalid sequences are escaped byte by byte with two hex digits, unprintable characters with
  // four, or with eight above U+FFFF. The no-break space literal is split because the letter b
  // after it would be read as another hex digit.
  const Case cases[] = {
      {"Stopped", "Stopped"},
      {"Starting agent", "\"Starting agent\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "C:\\dir"},  // a backslash alone stays bare
      {"a\\ b", "\"a\\\\ b\""},
      {"line\nnext", "\"line\\nnext\""},
      {"\r\t\a\b\f\v", "\"\\r\\t\\a\\b\\f\\v\""},
      {std::string("\0x", 2), "\"\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"del\x7f", "del\x7f"},         // DEL does not cause quoting ...
      {"del \x7f", "\"del \\x7f\""},  // ... but is escaped once quoted
      {"<tag>&,:;{}[]", "<tag>&,:;{}[]"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\xC2\xB5s", "\xC2\xB5s"},                // µs
      {"a\xC2\xA0"
       "b",
       "\"a\\u00a0b\""},                        // no-break space
      {"\xE3\x80\x80", "\"\\u3000\""},          // ideographic space
      {"\xC2\x85", "\"\\u0085\""},              // next line (C1 control)
      {"\xE2\x80\x8B", "\"\\u200b\""},          // zero-width space (format)
      {"\xE2\x80\xA8", "\"\\u2028\""},          // line separator
      {"\xEF\xBB\xBF", "\"\\ufeff\""},          // BOM as a character
      {"\xEE\x80\x80", "\"\\ue000\""},          // private use
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // language tag
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},  // noncharacter
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // U+FFFD: quoted, kept
      {"\xFF", "\"\\xff\""},
      {"a\xC3", "\"a\\xc3\""},                           // cut sequence
      {"\xC0\xAF", "\"\\xc0\\xaf\""},                    // overlong
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(log::QuoteText(c.in), c.want) << c.in;
}

TEST(LogQuoteBytes, AlwaysQuoted) {
  EXPECT_EQ(log::QuoteBytes(""), "\"\"");
  EXPECT_EQ(log::QuoteBytes("ok"), "\"ok\"");
  EXPECT_EQ(log::QuoteBytes("fbset: not found\n\xFF"), "\"fbset: not found\\n\\xff\"");
}

// The text is the shortest that reads back to the same double, which can still take 17 digits, as
// 100.0 / 3 does. In the table, exponent form starts at 1e+06 and below 0.0001, with at least two
// exponent digits.
TEST(LogFormatFloat, ShortestRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {50, "50"},
      {100, "100"},
      {100.0 / 3, "33.333333333333336"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::FormatFloat(c.in), c.want) << c.want;
}

// Below one second the text uses a single unit of ns, µs or ms. From one second on it is built of
// hours, minutes and seconds, and once a larger unit appears the smaller ones stay even at zero,
// so 3600 s gives 1h0m0s.
TEST(LogFormatDuration, GoForms) {
  constexpr int64_t s = 1000000000;
  struct Case {
    int64_t in;
    const char* want;
  };
  // 2^31 seconds are 596523 hours, 14 minutes and 8 seconds. The smallest int64_t has no positive
  // counterpart in its own type, so its magnitude cannot be had by plain negation.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {s, "1s"},
      {s + 1, "1.000000001s"},
      {12 * s + s / 4, "12.25s"},
      {60 * s, "1m0s"},
      {60 * s + s / 2, "1m0.5s"},
      {3 * 3600 * s + 2 * 60 * s + s, "3h2m1s"},
      {3600 * s, "1h0m0s"},
      {(int64_t{1} << 31) * s, "596523h14m8s"},  // past 2^31 seconds
      {-s - s / 2, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::FormatDuration(c.in), c.want) << c.in;
}

log::Record MainRunning() {
  constexpr int64_t s = 1000000000;
  return {log::Level::Debug,
          "Main running",
          {{"cicle", 6},
           log::Duration("uptime_agent", 60 * s + s / 2),
           log::Duration("uptime_system", 3 * 3600 * s + 2 * 60 * s + s)}};
}

TEST(LogFormatLine, TimeInEachZone) {
  struct Case {
    const char* tz;
    int64_t at;
    const char* want;
  };
  // POSIX zone strings count westwards, so XST-02:00 lies two hours east of UTC and prints +02:00.
  // At -1 ns the seconds must round down to -1, leaving 999999999 ns; division towards zero would
  // land in 1970.
  const Case cases[] = {
      {"UTC0", kInstant, "2031-05-06T05:08:09.123Z"},  // cut, not rounded
      {"XST-02:00", kInstant, "2031-05-06T07:08:09.123+02:00"},
      {"XST-05:30", kInstant, "2031-05-06T10:38:09.123+05:30"},
      {"XST+03:30", 1925078400000000000, "2031-01-01T20:30:00.000-03:30"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
      {"UTC0", 0, "1970-01-01T00:00:00.000Z"},
      {"UTC0", 2147483647999000000, "2038-01-19T03:14:07.999Z"},  // the last second of a 32-bit time_t
      {"UTC0", 2147483648000000000, "2038-01-19T03:14:08.000Z"},
      {"XST-02:00", 4294967296000000000, "2106-02-07T08:28:16.000+02:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(log::FormatLine(MainRunning(), c.at),
              std::string("time=") + c.want +
                  " level=DEBUG msg=\"Main running\" cicle=6 uptime_agent=1m0.5s uptime_system=3h2m1s\n")
        << c.tz;
  }
}

TEST(LogFormatLine, NamedZoneFollowsSummerTime) {
  // The zone string carries its own summer time rule, from the last Sunday of March to the last
  // Sunday of October, so no zone database is needed. May prints +02:00 and January +01:00.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const log::Record rec{log::Level::Info, "Stopped", {}};
  EXPECT_EQ(log::FormatLine(rec, kInstant), "time=2031-05-06T07:08:09.123+02:00 level=INFO msg=Stopped\n");
  EXPECT_EQ(log::FormatLine(rec, 1925078400000000000),
            "time=2031-01-02T01:00:00.000+01:00 level=INFO msg=Stopped\n");
}

// Keys follow the same quoting rule as values, so a key that is empty or holds a space or an
// equals sign is written in quotes. Attributes keep the order in which they were given.
TEST(LogFormatLine, LevelsKeysAndValueKinds) {
  ZoneGuard zone("UTC0");
  const std::string prefix = "time=2031-05-06T05:08:09.123Z level=";
  struct Case {
    log::Record rec;
    std::string want;
  };
  const Case cases[] = {
      {{log::Level::Debug, "m", {}}, "DEBUG msg=m"},
      {{log::Level::Info, "m", {}}, "INFO msg=m"},
      {{log::Level::Warn, "m", {}}, "WARN msg=m"},
      {{log::Level::Error, "m", {}}, "ERROR msg=m"},
      {{log::Level::Warn,
        "Ping failed",
        {{"loss", 100.0}, {"error", common::Error("Tunnel repair in progress")}}},
       "WARN msg=\"Ping failed\" loss=100 error=\"Tunnel repair in progress\""},
      {{log::Level::Info, "x", {{"a b", "v"}, {"", "v"}, {"k=", ""}}},
       "INFO msg=x \"a b\"=v \"\"=v \"k=\"=\"\""},
      {{log::Level::Info, "x", {{"status", int64_t{-3}}, {"loss", 33.5}, log::Bytes("out", "")}},
       "INFO msg=x status=-3 loss=33.5 out=\"\""},
      {{log::Level::Info, "State loaded", {{"status", "ACTIVATED"}, {"path", "/var/lib/agent/state.json"}}},
       "INFO msg=\"State loaded\" status=ACTIVATED path=/var/lib/agent/state.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::FormatLine(c.rec, kInstant), prefix + c.want + "\n") << c.want;
}

// Names are compared exactly, including case and spaces, and whatever does not match falls back to
// Info. The config word for Warn is warning, so warn gives Info too.
TEST(LogLevels, FromConfigExactNames) {
  struct Case {
    const char* in;
    log::Level want;
  };
  const Case cases[] = {
      {"debug", log::Level::Debug}, {"info", log::Level::Info}, {"warning", log::Level::Warn},
      {"error", log::Level::Error}, {"warn", log::Level::Info}, {"Debug", log::Level::Info},
      {"DEBUG", log::Level::Info},  {"", log::Level::Info},     {" debug", log::Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(log::LevelFromConfig(c.in), c.want) << c.in;
}

TEST(LogCapture, KeepsEveryRecordAndTheShownLines) {
  const log::Level saved = log::MinLevel();
  log::Install(log::Level::Warn);
  {
    // The capture holds every record, also those below the minimum level, but its Output has only
    // the lines that passed it. The inner scope ends the capture before the old level is installed
    // again.
    testsupport::LogCapture cap;
    log::Debug("Main running", {{"cicle", 1}});
    log::Warn("Ping failed", {{"error", "timeout"}, {"loss", 50.0}});
    log::Error("Stopped");
    EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"Main running", "Ping failed", "Stopped"}));
    ASSERT_TRUE(cap.Find("Main running"));
    EXPECT_EQ(cap.Find("Main running")->Get("cicle"), "1");
    EXPECT_EQ(cap.Find("Ping failed")->Get("error"), "timeout");
    EXPECT_TRUE(cap.Find("Ping failed")->Has("loss"));
    EXPECT_FALSE(cap.Find("Ping failed")->Has("cicle"));
    EXPECT_EQ(cap.Find("Ping failed")->level, log::Level::Warn);
    EXPECT_FALSE(cap.Find("absent"));
    const std::string out = cap.Output();
    EXPECT_EQ(out.find("Main running"), std::string::npos);  // below the minimum level
    EXPECT_NE(out.find(" level=WARN msg=\"Ping failed\" error=timeout loss=50\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" level=ERROR msg=Stopped\n"), std::string::npos) << out;
    cap.Clear();
    EXPECT_TRUE(cap.Records().empty());
    EXPECT_EQ(cap.Output(), "");
  }
  log::Install(saved);
}

// journald reads a line's priority from a <N> prefix; it is there only when the journal is the
// stream JOURNAL_STREAM names, and strips it, so the stored line is the agent's own.
TEST(LogJournal, PrefixOnlyWhenStandardOutputIsTheJournal) {
  char path[] = "/tmp/vellamor-journal-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(log::IsJournalStream(fd, mine.c_str()));
  // An unset variable, an empty one, plain words, three parts and a single number must all be
  // refused, not read as far as they go.
  for (const char* env : {static_cast<const char*>(nullptr), "", "garbage", "1:2:3", "12"})
    EXPECT_FALSE(log::IsJournalStream(fd, env)) << (env ? env : "unset");
  EXPECT_FALSE(log::IsJournalStream(fd, other.c_str()));
  EXPECT_FALSE(log::IsJournalStream(-1, mine.c_str()));
  ::close(fd);
  ::unlink(path);

  // The numbers are syslog severities, where a lower number is more urgent; 5, notice, has no
  // level here.
  EXPECT_EQ(log::JournalPriority(log::Level::Debug), "<7>");
  EXPECT_EQ(log::JournalPriority(log::Level::Info), "<6>");
  EXPECT_EQ(log::JournalPriority(log::Level::Warn), "<4>");
  EXPECT_EQ(log::JournalPriority(log::Level::Error), "<3>");

  const log::Level saved = log::MinLevel();
  log::Install(log::Level::Debug);
  testsupport::LogCapture cap;
  log::UseJournalPriorities(true);
  log::Debug("Main running", {{"cicle", 1}});
  log::Error("Malformed response", {{"body", "x y"}});
  log::UseJournalPriorities(false);
  log::Info("Stopped");
  log::Install(saved);
  const auto lines = cap.Output();
  const size_t first = lines.find('\n');
  const size_t second = lines.find('\n', first + 1);
  // If either newline were absent, second would be npos and second + 1 would wrap to 0, so the
  // last check would read the start of the first line. The assertion stops before that.
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(lines.substr(0, 8), "<7>time=");
  EXPECT_EQ(lines.substr(first + 1, 8), "<3>time=");
  EXPECT_EQ(lines.substr(second + 1, 5), "time=");
  EXPECT_NE(lines.find(" level=ERROR msg=\"Malformed response\" body=\"x y\"\n"), std::string::npos);
}

// The stream is one file: its device and its inode both. An inode number alone recurs on every
// file system (a pipe's, the journal's socket, a file a parent left as JOURNAL_STREAM).
TEST(LogJournal, TheStreamIsNamedByItsDeviceAndInodeBoth) {
  char path[] = "/tmp/vellamor-journal-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto dev = static_cast<unsigned long long>(st.st_dev);
  const auto ino = static_cast<unsigned long long>(st.st_ino);
  struct Case {
    std::string env;
    bool named;
  };
  // Only the first value is right. The appended colon and 0 catch a comparison that stops at the
  // end of the expected number, and the last two values leave out one half of the pair.
  const Case cases[] = {
      {std::to_string(dev) + ":" + std::to_string(ino), true},
      {std::to_string(dev + 1) + ":" + std::to_string(ino), false},
      {std::to_string(dev) + ":" + std::to_string(ino + 1), false},
      {std::to_string(dev) + ":" + std::to_string(ino) + ":", false},
      {std::to_string(dev) + ":" + std::to_string(ino) + "0", false},
      {std::to_string(dev), false},
      {":" + std::to_string(ino), false},
  };
  for (const auto& c : cases) EXPECT_EQ(log::IsJournalStream(fd, c.env.c_str()), c.named) << c.env;
  ::close(fd);
  ::unlink(path);
}

// A value from outside takes at most its budget in the line, as written: bare, or quoted with
// its escapes (binary can grow four times when escaped), never cut inside a character.
TEST(LogFitText, TheWrittenFormFitsTheBudget) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    size_t budget;
    std::string want;
  };
  // The text a, euro sign, b takes 1 + 3 + 1 bytes: a budget of 4 holds the first two characters,
  // while 3 would split the euro sign, so only a is kept. For the control bytes, two quotes and 2
  // * 4 escape bytes fill the 10.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd"},                          // bare text: its own bytes
      {"ab cd", 7, "ab cd"},                          // quoted: 2 more
      {"ab cd", 6, "ab c"},                           // "ab c" is 6 bytes written
      {std::string("\x01\x02\x03"), 10, "\x01\x02"},  // each escaped as \xHH
      {"a" + euro + "b", 4, "a" + euro},              // bare, the character whole
      {"a" + euro + "b", 3, "a"},                     // not cut inside it
      {"q\"q", 5, "q\""},                             // "q\"" is 5 bytes written
      {"", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(log::QuoteText(c.in) + " in " + std::to_string(c.budget));
    const std::string_view got = log::FitText(c.in, c.budget);
    EXPECT_EQ(got, c.want);
    if (!got.empty()) {
      EXPECT_LE(log::QuoteText(got).size(), c.budget);
    }
  }
  // The worst case of a broken server: binary, every byte escaped.
  std::string binary;
  // The values run from 0x80 to 0xBF, UTF-8 continuation bytes that are invalid without a lead
  // byte, so each is written as a four-byte escape.
  for (int i = 0; i < 20000; ++i) binary.push_back(static_cast<char>(0x80 + i % 64));
  const std::string_view cut = log::FitText(binary, 4096);
  EXPECT_LE(log::QuoteText(cut).size(), 4096u);
  // Two quotes and 1023 escapes of 4 bytes make 4094, the most that fits in 4096. The lower bound
  // fails a cut that drops more than it must.
  EXPECT_GT(log::QuoteText(cut).size(), 4090u);
}

TEST(LogSignalName, Names) {
  EXPECT_EQ(log::SignalName(1), "hangup");
  EXPECT_EQ(log::SignalName(2), "interrupt");
  EXPECT_EQ(log::SignalName(15), "terminated");
}

}  // namespace
