#pragma once
// Proleptic Gregorian dates counted in days since 1970-01-01, for any year an int64_t holds.
#include <cstdint>
#include <string>

namespace common {

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

inline int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// A date and a time of day, as a clock in some offset shows them.
struct CivilTime {
  CivilDate date;
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59 (60 only from a leap-second aware local clock)
};

// The clock `seconds` after 1970-01-01T00:00:00 (before it when negative).
CivilTime CivilFromSeconds(int64_t seconds);

// The one timestamp writer. The JSON form, the node's log text and the log's own times differ
// only in the fraction they show and in the sign of an offset less than a minute west.
enum class Fraction {
  kTrimmed,       // nothing for zero, else '.' and at most nine digits without trailing zeros
  kMilliseconds,  // always '.' and three digits, cut
};
enum class OffsetSign {
  kOfSeconds,  // under a minute west is "-00:00"
  kOfMinutes,  // the sign of the whole minutes: under a minute west is "+00:00"
};

// "YYYY-MM-DDThh:mm:ss" with at least four year digits (a year before 0 gets a leading '-'),
// the fraction of nanos (0..999999999), then "Z" for a zero offset, else ±hh:mm.
void AppendTimestamp(std::string& out, const CivilTime& t, uint32_t nanos, Fraction fraction,
                     int64_t offset_seconds, OffsetSign sign);

}  // namespace common
