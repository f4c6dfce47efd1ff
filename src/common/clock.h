#pragma once
#include <cstdint>

namespace common {

// Nanoseconds since 1970-01-01T00:00:00Z from CLOCK_REALTIME. Read through clock_gettime because
// a 32-bit libstdc++ (Debian's armhf) reads std::chrono::system_clock with a 32-bit time_t.
int64_t RealtimeNanos();

}  // namespace common
