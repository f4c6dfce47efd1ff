#pragma once
// Character classes the log's quoting needs beyond ASCII.

namespace agent::log {

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Every non-ASCII white-space
// character falls outside, so this one test also covers white space above ASCII.
bool IsPrintRune(char32_t r);

}  // namespace agent::log
