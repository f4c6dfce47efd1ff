#pragma once
// UTF-8 helpers for the JSON codec. An invalid byte counts alone: each one becomes one U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace model::utf8 {

inline constexpr uint32_t kReplacement = 0xFFFD;

inline void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid sequence starting at s[i] (its code point in *cp), 0 when s[i] does not
// start one: overlong forms, surrogates and values above U+10FFFF are invalid.
inline size_t Decode(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { *cp = b0; return 1; }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; *cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; *cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; *cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Copies the sequence at s[i], or U+FFFD for an invalid byte; returns the bytes consumed.
inline size_t AppendValidOrReplacement(std::string& out, std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = Decode(s, i, &cp);
  if (n == 0) {
    Append(out, kReplacement);
    return 1;
  }
  out.append(s.data() + i, n);
  return n;
}

// Like AppendValidOrReplacement, but for a JSON string literal: an invalid byte is written as
// \ufffd and the line and paragraph separators are escaped, since some JavaScript readers take
// them for line ends.
inline size_t AppendEscapedForJson(std::string& out, std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = Decode(s, i, &cp);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (cp == 0x2028 || cp == 0x2029) {
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.data() + i, n);
  }
  return n;
}

}  // namespace model::utf8
