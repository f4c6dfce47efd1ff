// Line formatting of the structured log: the forms of texts, numbers, durations and times.
#include <charconv>

#include "common/hex.h"
#include "common/utf8.h"
#include "log/log.h"
#include "log/unicode.h"
#include "log/values.h"

namespace agent::log {
namespace {

using common::AppendHex;

constexpr char32_t kRuneError = 0xFFFD;

// size counts the input bytes used and is at least 1, so a loop that adds it moves forward even
// over invalid bytes.
struct Rune {
  char32_t r;
  size_t size;
};

// An invalid byte yields kRuneError with size 1, so each bad byte is reported on its own.
Rune DecodeRune(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = common::DecodeUtf8(s, i, &cp);
  if (n == 0) return {kRuneError, 1};
  return {static_cast<char32_t>(cp), n};
}

bool NeedsQuoting(std::string_view s) {
  // An empty text is written as two quotes, so the value stays visible after the equals sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone is left bare; DEL is too.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    const Rune rune = DecodeRune(s, i);
    // Only the code point is tested here, so a genuine U+FFFD in valid text forces quotes just as
    // a bad byte does.
    if (rune.r == kRuneError || !IsPrintRune(rune.r)) return true;
    i += rune.size;
  }
  return false;
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// The quoted form of the character at s[i], decoded as rune.
void AppendQuotedRune(std::string& out, std::string_view s, size_t i, Rune rune) {
  // The size tells a bad byte from a real U+FFFD, which takes three bytes. The bad byte is shown
  // by its own value, so the log keeps what was received.
  if (rune.r == kRuneError && rune.size == 1) {
    out += "\\x";
    AppendHex(out, static_cast<unsigned char>(s[i]), 2);
  } else if (rune.r == '"' || rune.r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune.r));
  } else if (IsPrintRune(rune.r)) {
    out.append(s.substr(i, rune.size));
  } else {
    AppendEscaped(out, rune.r);
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune rune = DecodeRune(s, i);
    AppendQuotedRune(out, s, i, rune);
    i += rune.size;
  }
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits. to_chars
  // writes no terminator, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out;
  AppendText(out, s);
  return out;
}

// Keeps the bare and the quoted length side by side, because one later character can turn the
// whole text into its quoted form. For "abcd e" and a budget of 5, "abcd" fits bare with 4 bytes,
// but the space would make it 7 with quotes, so the cut falls before it. With a budget of 7 the
// space is kept and the "e", which would make 8, is cut.
std::string_view FitText(std::string_view s, size_t budget) {
  size_t raw = 0;
  size_t quoted = 2;  // the quotes
  bool needs_quotes = false;
  std::string piece;
  size_t i = 0;
  while (i < s.size()) {
    const Rune rune = DecodeRune(s, i);
    piece.clear();
    AppendQuotedRune(piece, s, i, rune);
    // Quoting is decided character by character, so testing each piece alone gives the same answer
    // as testing the whole text. Once one piece forces quotes, the quoted length counts for the
    // rest. A backslash forces nothing but already adds two bytes to that length.
    const bool forces = NeedsQuoting(s.substr(i, rune.size));
    const size_t next_raw = raw + rune.size;
    const size_t next_quoted = quoted + piece.size();
    if ((needs_quotes || forces ? next_quoted : next_raw) > budget) break;
    raw = next_raw;
    quoted = next_quoted;
    needs_quotes = needs_quotes || forces;
    i += rune.size;
  }
  return s.substr(0, i);
}

std::string QuoteBytes(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

void AppendValue(std::string& out, const Attr& a) {
  switch (a.kind) {
    case Kind::Text:
      AppendText(out, a.text);
      break;
    case Kind::Bytes:
      AppendQuoted(out, a.text);
      break;
    case Kind::Int:
      AppendInt(out, a.integer);
      break;
    case Kind::Duration:
      AppendDuration(out, a.integer);
      break;
    case Kind::Float:
      AppendFloat(out, a.number, 64);
      break;
  }
}

}  // namespace

// Keys and the message go through the same quoting as text values, so a line feed inside them
// comes out as an escape and the record stays on one line. Attributes keep their order, and
// repeated keys are all written.
std::string FormatLine(const Record& rec, int64_t unix_nanos) {
  std::string line;
  line.reserve(128);
  line += "time=";
  AppendLocalTime(line, unix_nanos);
  line += " level=";
  line += LevelName(rec.level);
  line += " msg=";
  AppendText(line, rec.msg);
  for (const auto& a : rec.attrs) {
    line.push_back(' ');
    AppendText(line, a.key);
    line.push_back('=');
    AppendValue(line, a);
  }
  line.push_back('\n');
  return line;
}

}  // namespace agent::log
