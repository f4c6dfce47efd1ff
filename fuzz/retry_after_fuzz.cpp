// A Retry-After header value: whatever the server (or a proxy in front of it) sends.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto got = agent::http::ParseRetryAfter(value, kNow);
  if (!got) return 0;
  FUZZ_CHECK(got->count() > 0, "a wait of " + std::to_string(got->count()) + " s");
  // What the reader took for a date, the C library writes back as the same instant.
  const int64_t at = kNow + got->count();
  if (value.find("GMT") != std::string_view::npos && at < int64_t{253402300800}) {  // before 10000
    const auto again = agent::http::ParseRetryAfter(ImfDate(at), kNow);
    FUZZ_CHECK(again && *again == *got, ImfDate(at));
  }
  return 0;
}
