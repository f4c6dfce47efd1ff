/*
 * Trims Unicode white space from both ends of a string and formats padded decimal numbers.
 * Trimming decodes whole code points, so a multi-byte space is removed entirely or not at all.
 */
#include "common/strings.h"

#include <cstdint>

#include "common/utf8.h"

namespace common {
namespace {

bool IsSpace(uint32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string RemoveWhitespaces(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, begin, &cp);
    if (n == 0 || !IsSpace(cp)) break;
    begin += n;
  }
  // Scan forward so that only whole, valid sequences are ever taken off the end.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      i += 1;
      // An invalid byte counts as content, so spaces before it are kept.
      end = i;
      continue;
    }
    i += n;
    // For "a b " end moves to 1, then 3, and the last space stays outside.
    if (!IsSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

void AppendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  // Digits come out lowest first, and zero still yields one; width must not exceed the 24 bytes of
  // buf.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace common
