#include "common/strings.h"

#include <cstdint>

namespace common {
namespace {

bool IsSpace(uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0C: case 0x0D: case 0x20:
    case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one valid UTF-8 sequence at s[i]; returns its length, 0 for an invalid byte.
size_t DecodeAt(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { *cp = b0; return 1; }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; *cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; *cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; *cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string RemoveWhitespaces(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeAt(s, begin, &cp);
    if (n == 0 || !IsSpace(cp)) break;
    begin += n;
  }
  // Scan forward so that only whole, valid sequences are ever taken off the end.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeAt(s, i, &cp);
    if (n == 0) { i += 1; end = i; continue; }
    i += n;
    if (!IsSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace common
