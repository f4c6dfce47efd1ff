/*
 * Writes numbers and byte runs as hex text, the byte helpers building on AppendHex.
 */
#include "common/hex.h"

namespace common {

void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters) {
  const char* const set = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Starts at the highest digit asked for: 0xA5 with two digits shifts by 4, then 0, giving "a5".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(set[(v >> shift) & 0xF]);
}

void AppendHexBytes(std::string& out, std::span<const uint8_t> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const uint8_t b : bytes) AppendHex(out, b, 2);
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHexBytes(out, bytes);
  return out;
}

}  // namespace common
