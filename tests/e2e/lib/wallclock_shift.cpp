// LD_PRELOAD shim for the end-to-end tests: moves the wall clock of one process by
// WALLCLOCK_SHIFT_SECONDS (signed), as on a board without a real-time clock that booted at a stale
// date, or one whose clock ran ahead. Only CLOCK_REALTIME and its variants move, through
// clock_gettime, time and gettimeofday; CLOCK_MONOTONIC and CLOCK_BOOTTIME stay true, as they do
// on such a board.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

time_t Shift() {
  static const time_t shift = [] {
    const char* text = std::getenv("WALLCLOCK_SHIFT_SECONDS");
    return text != nullptr ? static_cast<time_t>(std::strtoll(text, nullptr, 10)) : time_t{0};
  }();
  return shift;
}

ClockGettime Real() {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

bool Wall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI; }

timespec Now() {
  timespec ts{};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) noexcept {
  const int rc = Real()(id, ts);
  if (rc == 0 && Wall(id)) ts->tv_sec += Shift();
  return rc;
}

time_t time(time_t* out) noexcept {
  const time_t now = Now().tv_sec;
  if (out != nullptr) *out = now;
  return now;
}

int gettimeofday(timeval* tv, void* tz) noexcept {
  const timespec now = Now();
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  if (tz != nullptr) *static_cast<struct timezone*>(tz) = {};
  return 0;
}

}  // extern "C"
