#pragma once
// The one hex writer: digests, UUIDs, temporary names and the escapes of the log and JSON forms.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace common {

// Percent-encoding wants upper case; everything else the agent writes is lower case.
enum class HexCase { kLower, kUpper };

// Appends the low `digits` hex digits of v, most significant first.
void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters = HexCase::kLower);
// Two lower-case digits a byte, high half first.
void AppendHexBytes(std::string& out, std::span<const uint8_t> bytes);
std::string HexBytes(std::span<const uint8_t> bytes);

}  // namespace common
