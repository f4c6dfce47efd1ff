// Number forms of the record's JSON: range-checked reading and the shortest float32 text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/json_detail.h"

namespace model::json {

namespace {

template <typename T>
bool ParseWhole(std::string_view literal, T* out) {
  T v{};
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec != std::errc() || r.ptr != literal.data() + literal.size()) return false;
  *out = v;
  return true;
}

// Decimal exponent of the literal's first significant digit, saturated; the literal is a valid
// JSON number that is not zero.
int64_t Magnitude(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  int64_t point = 0;   // digits before the decimal point
  int64_t first = -1;  // index among digits of the first non-zero one
  int64_t index = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      point = index;
      continue;
    }
    if (first < 0 && lit[i] != '0') first = index;
    ++index;
  }
  if (lit.find('.') == std::string_view::npos) point = index;
  int64_t exp = 0;
  if (i < lit.size()) {
    ++i;
    const bool neg = lit[i] == '-';
    if (lit[i] == '+' || lit[i] == '-') ++i;
    for (; i < lit.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return exp + point - first - 1;
}

}  // namespace

bool ParseInt64(std::string_view literal, int64_t* out) { return ParseWhole(literal, out); }

bool ParseUint64(std::string_view literal, uint64_t* out) {
  if (!literal.empty() && literal[0] == '-') return false;
  return ParseWhole(literal, out);
}

bool ParseFloat32(std::string_view literal, float* out) {
  float v = 0;
  const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ptr != literal.data() + literal.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large cannot be held.
    if (Magnitude(literal) >= 0) return false;
    v = literal[0] == '-' ? -0.0f : 0.0f;
  } else if (r.ec != std::errc() || !std::isfinite(v)) {
    return false;
  }
  *out = v;
  return true;
}

common::Result<std::string> FormatFloat32(float f) {
  if (std::isnan(f)) return common::Error("json: unsupported value: NaN");
  if (std::isinf(f))
    return common::Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // Split "[-]d[.ddd]e±xx" into sign, digits and exponent.
  const size_t e = sci.find('e');
  const bool neg = sci[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  std::string out;
  if (neg) out.push_back('-');
  const float mag = std::fabs(f);
  if (mag != 0 && (mag < 1e-6f || mag >= 1e21f)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace model::json
