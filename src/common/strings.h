#pragma once
#include <string>
#include <string_view>

namespace common {

// Removes the longest run of white space at both ends: ASCII tab, LF, FF, CR, space and the
// Unicode space separators (Zs). Vertical tab, U+0085, U+200B, U+2028/9, U+FEFF are kept, and
// bytes that are not valid UTF-8 are never white space.
std::string RemoveWhitespaces(std::string_view s);

}  // namespace common
