#include "common/clock.h"

#include <time.h>

// Built with 64-bit time on every target (see CMakeLists.txt): times past 2038-01-19 must hold.
static_assert(sizeof(time_t) == 8, "build our libraries with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace common {

int64_t RealtimeNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace common
