#pragma once
// Proleptic Gregorian dates counted in days since 1970-01-01, for any year an int64_t holds.
#include <cstdint>
#include <string>

#include "common/strings.h"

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

// "YYYY-MM-DDThh:mm:ss" with at least four year digits; a year before 0 gets a leading '-'.
inline void AppendDateTime(std::string& out, const CivilDate& date, int64_t hour, int64_t minute,
                           int64_t second) {
  if (date.year < 0) out.push_back('-');
  AppendDigits(out, date.year < 0 ? 0 - static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<uint64_t>(date.month), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<uint64_t>(date.day), 2);
  out.push_back('T');
  AppendDigits(out, static_cast<uint64_t>(hour), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(minute), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(second), 2);
}

}  // namespace common
