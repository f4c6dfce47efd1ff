#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Removes the longest run of white space at both ends: ASCII tab, LF, FF, CR, space and the
// Unicode space separators (Zs). Vertical tab, U+0085, U+200B, U+2028/9, U+FEFF are kept, and
// bytes that are not valid UTF-8 are never white space.
std::string RemoveWhitespaces(std::string_view s);

// Appends v in decimal, with leading zeros up to width digits.
void AppendDigits(std::string& out, uint64_t v, int width);

}  // namespace common
