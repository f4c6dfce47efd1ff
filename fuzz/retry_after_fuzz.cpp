// A Retry-After header value and the same answer's Date: whatever the server (or a proxy in front
// of it) sends. The input is the Retry-After value, then after the first line feed the Date.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "server/pace.h"

namespace {

// 2026-12-15T12:00:00Z
constexpr int64_t kNow = 1797336000;

std::string ImfDate(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(buf, n);
}

// Before the year 10000, which IMF-fixdate cannot write.
bool Writable(int64_t unix_seconds) { return unix_seconds >= 0 && unix_seconds < int64_t{253402300800}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view value = input.substr(0, eol);
  const std::string_view date = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  // A Date that reads, the C library writes back as the same instant.
  const auto server_now = agent::http::ParseHttpDate(date, kNow);
  if (server_now && date.find("GMT") != std::string_view::npos && Writable(*server_now)) {
    const auto again = agent::http::ParseHttpDate(ImfDate(*server_now), kNow);
    FUZZ_CHECK(again && *again == *server_now, ImfDate(*server_now));
  }
  const auto got = agent::http::ParseRetryAfter(value, kNow, date);
  if (!got) return 0;
  FUZZ_CHECK(got->count() > 0, "a wait of " + std::to_string(got->count()) + " s");
  // What the reader took for a date, the C library writes back as the same instant, measured
  // against the same clock: the server's when its Date reads, else ours.
  const int64_t reference = server_now.value_or(kNow);
  const int64_t at = reference + got->count();
  if (value.find("GMT") != std::string_view::npos && Writable(at)) {
    const auto again = agent::http::ParseRetryAfter(ImfDate(at), kNow, date);
    FUZZ_CHECK(again && *again == *got, ImfDate(at));
  }
  return 0;
}
