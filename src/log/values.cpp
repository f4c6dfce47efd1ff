/*
 * Turns floats, durations and instants into log text, appended to the caller's string. A float is
 * first reduced to a sign, a run of digits and a decimal point position, and its exponent then
 * picks one of two writers for that form. A duration is split from the low end, so its fraction
 * has to be divided off before the whole units are printed. The two Format functions wrap the
 * appending ones around an empty string.
 */
#include "log/values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/civil_date.h"
#include "common/strings.h"
#include "log/log.h"

namespace agent::log {
namespace {

using common::AppendDigits;

// Decimal digits and the position of the decimal point: value = 0.d1d2d3... * 10^dp.
struct Decimal {
  bool negative = false;
  // Holds no sign and no point: 1500 is "15" with dp 4, and 0.015 is "15" with dp -1.
  std::string digits;
  int dp = 0;
};

// The shortest round-trip digits, read off the scientific form of std::to_chars.
template <typename F>
Decimal ShortestDigits(F v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  size_t i = 0;
  if (s[0] == '-') {
    d.negative = true;
    i = 1;
  }
  const size_t e = s.find('e');
  for (; i < e; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  size_t x = e + 1;
  if (s[x] == '+') ++x;
  int exp = 0;
  std::from_chars(s.data() + x, s.data() + s.size(), exp);
  d.dp = exp + 1;
  if (d.digits == "0") d.dp = 1;
  return d;
}

void AppendExponentForm(std::string& out, const Decimal& d) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  const int exp = d.dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  AppendDigits(out, static_cast<uint64_t>(std::abs(exp)), 2);
}

void AppendFixedForm(std::string& out, const Decimal& d) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  if (nd <= d.dp) return;
  out.push_back('.');
  for (int i = d.dp; i < nd; ++i) out.push_back(i < 0 ? '0' : d.digits[i]);
}

// Fraction of v with prec digits, trailing zeros and a bare point dropped; v loses them.
void AppendFraction(std::string& out, uint64_t& v, int prec) {
  char buf[16];
  int n = 0;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    // Digits arrive lowest first, so buf is filled backwards and reversed at the end: v 1500 with
    // prec 3 appends ".5" and leaves v at 1.
    const auto digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) buf[n++] = digit;
    v /= 10;
  }
  if (printed) buf[n++] = '.';
  std::string part(buf, static_cast<size_t>(n));
  out.append(part.rbegin(), part.rend());
}

void AppendSubsecond(std::string& out, uint64_t u) {
  int prec = 6;
  const char* unit = "ms";
  if (u < 1000) {
    prec = 0;
    unit = "ns";
  } else if (u < 1000000) {
    prec = 3;
    unit = "\xC2\xB5s";  // µs
  }
  // AppendFraction shrinks u to whole units, so it must run before u is printed; frac holds its
  // text until then.
  std::string frac;
  AppendFraction(frac, u, prec);
  AppendDigits(out, u, 1);
  out += frac;
  out += unit;
}

}  // namespace

void AppendFloat(std::string& out, double v, int bits) {
  // ShortestDigits relies on an 'e' in the text, which NaN and infinities lack, so both must leave
  // before it.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Narrowing comes first: the float nearest 0.1, taken as a double, would print as
  // 0.10000000149011612.
  const Decimal d = bits == 32 ? ShortestDigits(static_cast<float>(v)) : ShortestDigits(v);
  if (d.negative) out.push_back('-');
  const int exp = d.dp - 1;
  // 999999 and 0.0001 stay fixed; 1000000 and 0.00001 take the exponent form.
  if (exp < -4 || exp >= 6) {
    AppendExponentForm(out, d);
  } else {
    AppendFixedForm(out, d);
  }
}

void AppendDuration(std::string& out, int64_t nanoseconds) {
  uint64_t u = static_cast<uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out.push_back('-');
    // Unsigned negation also gives the right magnitude for the lowest int64_t, which has no
    // positive counterpart.
    u = 0 - u;
  }
  if (u == 0) {
    out += "0s";
  } else if (u < 1000000000) {
    AppendSubsecond(out, u);
  } else {
    std::string frac;
    AppendFraction(frac, u, 9);
    // u now counts whole seconds: 3723 splits into 1h, 2m and 3s.
    const uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
    if (hours > 0) {
      AppendDigits(out, hours, 1);
      out.push_back('h');
    }
    if (hours > 0 || minutes > 0) {
      AppendDigits(out, minutes, 1);
      out.push_back('m');
    }
    AppendDigits(out, seconds, 1);
    out += frac;
    out.push_back('s');
  }
}

void AppendLocalTime(std::string& out, int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // Division rounds toward zero, so instants before 1970 borrow a second: -1 ns becomes second -1
  // plus 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The local clock's own fields: a leap-second aware zone may show second 60.
  const common::CivilTime local{
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, tm.tm_hour, tm.tm_min, tm.tm_sec};
  common::AppendTimestamp(out, local, static_cast<uint32_t>(nanos), common::Fraction::kMilliseconds,
                          tm.tm_gmtoff, common::OffsetSign::kOfSeconds);
}

std::string FormatDuration(int64_t nanoseconds) {
  std::string out;
  AppendDuration(out, nanoseconds);
  return out;
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v, 64);
  return out;
}

}  // namespace agent::log
