#pragma once
// UTF-8 helpers for the JSON codec. An invalid byte counts alone: each one becomes one U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"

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

// Copies the sequence at s[i], or U+FFFD for an invalid byte; returns the bytes consumed.
inline size_t AppendValidOrReplacement(std::string& out, std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = common::DecodeUtf8(s, i, &cp);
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
  const size_t n = common::DecodeUtf8(s, i, &cp);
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
