/*
 * Parses INI text into sections of key and value strings, and converts such strings to integers on
 * request. Parsing goes line by line and stops at the first malformed one, returning an error
 * instead of a partial result. Repeated sections merge and repeated keys are all stored; the
 * lookup settles which value counts.
 */
#include "config/ini.h"

#include <limits>

namespace agent::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlank = " \t\r\v\f";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// A value wholly enclosed in double quotes loses them; nothing inside is unescaped.
std::string_view Unquote(std::string_view v) {
  // The size check keeps a lone quote from being taken as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

common::Error LineError(size_t number, const std::string& what) {
  return common::Error("line " + std::to_string(number) + ": " + what);
}

// Repeated section headers continue the section first opened under that name.
Section& SectionNamed(File& file, std::string_view name) {
  for (auto& s : file.sections)
    if (s.name == name) return s;
  // Growing the vector may move its sections, so references returned earlier must not be used
  // after this.
  file.sections.push_back(Section{std::string(name), {}});
  return file.sections.back();
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base, so the caller's digit check rejects the character.
  return 99;
}

// Splits off the base prefix: "0x", "0o", "0b" (either case) or a leading "0" for octal.
// A lone "0" stays decimal zero.
int BaseOf(std::string_view& digits) {
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        digits.remove_prefix(2);
        return 16;
      case 'o':
      case 'O':
        digits.remove_prefix(2);
        return 8;
      case 'b':
      case 'B':
        digits.remove_prefix(2);
        return 2;
      default:
        // "010" becomes "10" in base 8, which is 8; "09" is refused later, because 9 is no octal
        // digit.
        digits.remove_prefix(1);
        return 8;
    }
  }
  return 10;
}

}  // namespace

std::optional<std::string> Section::Get(std::string_view key) const {
  // Searched from the back, so the last of several equal keys wins.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

const Section* File::Find(std::string_view name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

common::Result<File> Parse(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  File file;
  Section* current = nullptr;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t eol = text.find('\n');
    // Without a final newline, eol is npos and substr takes the rest. Trimming also drops the CR
    // of a CRLF ending.
    const std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Comments are recognised only at the start of a line: in "a = b ; c" the value is "b ; c".
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 2)
        return LineError(number, "section name without closing bracket");
      current = &SectionNamed(file, line.substr(1, line.size() - 2));
      continue;
    }
    // Only the first '=' separates, so a value may itself contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return LineError(number, "neither a section, a key = value pair nor a comment");
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return LineError(number, "empty key name");
    if (current == nullptr) current = &SectionNamed(file, "");
    current->keys.emplace_back(key, Unquote(Trim(line.substr(eq + 1))));
  }
  return file;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const int base = BaseOf(text);
  if (text.empty()) return std::nullopt;  // no digits, or a bare prefix such as "0x"
  // The magnitude is gathered unsigned; a negative number may reach 2^63, one more than a positive
  // one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    const int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so value never wraps. For 9223372036854775808 the last step
    // compares 922337203685477580 with (limit - 8) / 10 = 922337203685477579 and refuses; a final
    // 7 would pass.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Negated while unsigned, since 2^63 has no positive int64_t form.
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

}  // namespace agent::ini
