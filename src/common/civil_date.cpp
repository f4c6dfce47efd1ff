/*
 * Turns a count of seconds into calendar fields and writes such fields as timestamp text.
 * CivilFromSeconds splits off the time of day and leaves the date to CivilFromDays;
 * AppendTimestamp prints the fields it is given, then has two helpers add the fraction and the
 * offset. The offset is only printed, never applied to the fields.
 */
#include "common/civil_date.h"

#include "common/strings.h"

namespace common {
namespace {

void AppendFraction(std::string& out, uint32_t nanos, Fraction fraction) {
  if (fraction == Fraction::kMilliseconds) {
    out.push_back('.');
    AppendDigits(out, nanos / 1000000, 3);
    return;
  }
  // Must come before the loop, which would never end on zero. For 120000000 the loop strips seven
  // zeros, leaving 12 with width 2, so ".12".
  if (nanos == 0) return;
  int width = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out.push_back('.');
  AppendDigits(out, nanos, width);
}

void AppendOffset(std::string& out, int64_t offset_seconds, OffsetSign sign) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  const int64_t minutes = offset_seconds / 60;
  const bool west = sign == OffsetSign::kOfMinutes ? minutes < 0 : offset_seconds < 0;
  // Division truncates toward zero, so -5400 gives -90 minutes and "-01:30".
  const uint64_t abs = minutes < 0 ? 0 - static_cast<uint64_t>(minutes) : static_cast<uint64_t>(minutes);
  out.push_back(west ? '-' : '+');
  AppendDigits(out, abs / 60, 2);
  out.push_back(':');
  AppendDigits(out, abs % 60, 2);
}

}  // namespace

CivilTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / 86400, of_day = seconds % 86400;
  // For -1 the division gives day 0 and -1 second; this makes it day -1 and 86399, or 1969-12-31
  // 23:59:59.
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  return {CivilFromDays(days), static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
          static_cast<int>(of_day % 60)};
}

void AppendTimestamp(std::string& out, const CivilTime& t, uint32_t nanos, Fraction fraction,
                     int64_t offset_seconds, OffsetSign sign) {
  const CivilDate& d = t.date;
  if (d.year < 0) out.push_back('-');
  // Negated as unsigned, so even the lowest int64_t year does not overflow.
  AppendDigits(out, d.year < 0 ? 0 - static_cast<uint64_t>(d.year) : static_cast<uint64_t>(d.year), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<uint64_t>(d.month), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<uint64_t>(d.day), 2);
  out.push_back('T');
  AppendDigits(out, static_cast<uint64_t>(t.hour), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(t.minute), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(t.second), 2);
  AppendFraction(out, nanos, fraction);
  AppendOffset(out, offset_seconds, sign);
}

}  // namespace common
