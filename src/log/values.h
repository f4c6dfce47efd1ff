#pragma once
// Value forms of the structured log, appended to a line under construction.
#include <cstdint>
#include <string>

namespace agent::log {

// Shortest decimal that reads back as the same value; exponent form below 1e-4 and from 1e+6
// on (1e+06, 1e-05, 1.5e+21), "NaN", "+Inf", "-Inf". bits is 32 or 64.
void AppendFloat(std::string& out, double v, int bits);
// 3h2m1s, 1m0.5s, 1.5ms, 2µs, 5ns, 0s; negative with a leading '-'.
void AppendDuration(std::string& out, int64_t nanoseconds);
// The local time of the instant, RFC 3339 with milliseconds (cut) and Z or ±hh:mm.
void AppendLocalTime(std::string& out, int64_t unix_nanos);

}  // namespace agent::log
