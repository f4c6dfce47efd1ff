/*
 * Draws raw bytes from getrandom and shapes them into a fraction or a string of letters. Both
 * shapers go through RandomBytes but treat its failure differently: one falls back to a fixed
 * value, the other aborts.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace common {

Error RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return Error();
}

double RandomUnit() {
  uint64_t v = 0;
  if (RandomBytes(&v, sizeof v)) return 0.5;
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly; the largest result is (2^53 -
  // 1) / 2^53, still below 1.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

std::string RandStringRunes(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  // 52 * 4 = 208: bytes at or above it are rejected so every letter is equally likely.
  constexpr unsigned kLimit = 52 * 4;
  unsigned char pool[64];
  while (out.size() < static_cast<std::size_t>(n)) {
    if (RandomBytes(pool, sizeof pool)) std::abort();
    for (unsigned char b : pool) {
      // 207 maps to index 51, the last letter; 208 would wrap to 0 and favour the first letters.
      if (b >= kLimit) continue;
      out.push_back(letterRunes[b % 52]);
      if (out.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return out;
}

}  // namespace common
