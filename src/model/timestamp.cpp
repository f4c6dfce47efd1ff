// RFC 3339 timestamps with the offset they were read in.
#include <cstdint>

#include "common/civil_date.h"
#include "model/json.h"
#include "model/json_detail.h"

namespace model::json {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // The month must be 1 to 12, as it indexes the table unchecked; ParseTimestamp reads it through
  // Number with those bounds first.
  return kDays[month - 1];
}

// Rounds down where plain division rounds toward zero: -1 over 1000000000 gives -1, not 0, so the
// remainder taken from it is never negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads s[at, at+n) as decimal digits within [min, max]; false otherwise.
bool Number(std::string_view s, size_t at, size_t n, int min, int max, int* out) {
  int v = 0;
  // There is no bounds check here: the caller must have made sure that s reaches at + n. Signs and
  // spaces fail as non-digits.
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// Reads ".digits" at the start of rest, cut to nanoseconds; leaves rest after it.
int32_t Fraction(std::string_view& rest) {
  // A dot without a digit after it is left in rest, so Offset then refuses the text.
  if (rest.size() < 2 || rest[0] != '.' || rest[1] < '0' || rest[1] > '9') return 0;
  size_t n = 1;
  int32_t nanos = 0;
  int scale = 100000000;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
    nanos += (rest[n] - '0') * scale;
    // ".5" gives 500000000. After nine digits scale is 0, so further digits are consumed but add
    // nothing.
    scale /= 10;
    ++n;
  }
  rest.remove_prefix(n);
  return nanos;
}

bool Offset(std::string_view rest, int32_t* offset) {
  if (rest == "Z") {
    *offset = 0;
    return true;
  }
  int hh = 0, mm = 0;
  // The size test comes first, since the indexing relies on it; it also refuses anything after the
  // offset.
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
  if (!Number(rest, 1, 2, 0, 23, &hh) || !Number(rest, 4, 2, 0, 59, &mm)) return false;
  *offset = (hh * 60 + mm) * 60 * (rest[0] == '-' ? -1 : 1);
  return true;
}

}  // namespace

common::Result<Timestamp> ParseTimestamp(std::string_view s) {
  const auto bad = [s] { return common::Error("cannot parse \"" + Excerpt(s) + "\" as an RFC 3339 time"); };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Year and month are read before the day because DaysIn needs both: 02-29 passes in 2024 and
  // fails in 2023. A second of 60 is refused.
  if (!Number(s, 0, 4, 0, 9999, &year) || !Number(s, 5, 2, 1, 12, &month) ||
      !Number(s, 8, 2, 1, DaysIn(month ? month : 1, year), &day) || !Number(s, 11, 2, 0, 23, &hour) ||
      !Number(s, 14, 2, 0, 59, &minute) || !Number(s, 17, 2, 0, 59, &second)) {
    return bad();
  }
  std::string_view rest = s.substr(19);
  Timestamp t;
  t.nanos = Fraction(rest);
  if (!Offset(rest, &t.offset_seconds)) return bad();
  // The fields are local time, so the offset is subtracted: 1970-01-01T01:00:00+01:00 gives 3600 -
  // 3600 = 0.
  t.unix_seconds = common::DaysFromCivil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
                   int64_t{minute} * 60 + second - t.offset_seconds;
  return t;
}

common::Result<std::string> FormatTimestamp(const Timestamp& t) {
  // Keep a stray nanosecond count from shifting the date by more than its whole seconds.
  int64_t seconds = t.unix_seconds;
  int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= 1000000000) {
    // With nanos at -1, carry is -1: seconds drops by one and nanos becomes 999999999.
    const int64_t carry = FloorDiv(nanos, 1000000000);
    if (__builtin_add_overflow(seconds, carry, &seconds)) return common::Error("timestamp out of range");
    nanos -= carry * 1000000000;
  }
  int64_t local = 0;
  if (__builtin_add_overflow(seconds, static_cast<int64_t>(t.offset_seconds), &local)) {
    return common::Error("timestamp year outside of range [0,9999]");
  }
  const common::CivilTime c = common::CivilFromSeconds(local);
  // The year is checked after the offset is applied, as the local year is the one written.
  if (c.date.year < 0 || c.date.year > 9999) return common::Error("timestamp year outside of range [0,9999]");
  // Division drops the remainder, so 86399 seconds gives 23 and passes, while 86400 gives 24 and
  // fails.
  if (t.offset_seconds / 3600 <= -24 || t.offset_seconds / 3600 >= 24) {
    return common::Error("timestamp offset hour outside of range [0,23]");
  }
  std::string out;
  // 35 fits the longest form: 19 for date and time, 10 for the fraction, 6 for the offset.
  out.reserve(35);
  common::AppendTimestamp(out, c, static_cast<uint32_t>(nanos), common::Fraction::kTrimmed, t.offset_seconds,
                          common::OffsetSign::kOfMinutes);
  return out;
}

}  // namespace model::json
