// JSON document reader and string escaping shared by the record codec.
#include "model/json.h"

#include <algorithm>
#include <cstdint>

#include "common/hex.h"
#include "model/json_detail.h"
#include "model/utf8.h"

namespace model::json {

namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 1000;
// A shaped parse builds at most this many members: a record has a few dozen, and repeating
// known keys must not buy memory either.
constexpr size_t kMaxBuiltMembers = 1024;
// A shaped parse refuses longer texts: no field needs them, and invalid bytes could triple them.
constexpr size_t kMaxBuiltString = 65536;
// Longer than any key a record reads.
constexpr size_t kMaxKnownKey = 64;

// Folds the 26 ASCII letters only; bytes of multi-byte characters must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Names one byte for an error message. Bytes outside printable ASCII are shown in hex, so a
// multi-byte character appears as its first byte alone.
std::string Describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("character '") + c + "'";
  std::string out = "byte 0x";
  common::AppendHex(out, u, 2);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Recursive descent over one text with a single cursor, pos_. Each parsing step starts on the
// first byte of its item, leaves pos_ just past it and returns true, or sets error_ and returns
// false, which callers pass straight up. An instance is good for one Run, since neither pos_ nor
// built_ is reset.
class DocumentParser {
 public:
  // With a shape, only the members it names are built (see Parse).
  DocumentParser(std::string_view text, const Shape* shape) : s_(text), shape_(shape) {}

  common::Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0, shape_)) return common::Error(error_);
    SkipSpace();
    if (pos_ < s_.size()) {
      Fail("invalid " + Describe(s_[pos_]) + " after top-level value");
      return common::Error(error_);
    }
    return v;
  }

 private:
  // pos_ must already stand on the offending byte. At the end of the text `what` is ignored, which
  // is why callers there pass an empty string. The constant false lets callers fail in one
  // statement.
  bool Fail(const std::string& what) {
    if (pos_ >= s_.size()) {
      error_ = "json: unexpected end of input at offset " + std::to_string(pos_);
    } else {
      error_ = "json: syntax error at offset " + std::to_string(pos_) + ": " + what;
    }
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // `shape` is what the reader uses of this value (shaped parse only): an object with members
  // is built with those, anything else that is an object or an array keeps only its kind.
  bool ParseValue(Value& out, int depth, const Shape* shape) {
    if (pos_ >= s_.size()) return Fail("");
    switch (s_[pos_]) {
      case '{':
        // shape_ tells which mode the whole parse is in, shape what is wanted of this one value.
        // In a shaped parse a null or memberless shape means the object's content is not read.
        if (shape_ == nullptr || (shape != nullptr && !shape->members.empty()))
          return ParseObject(out, depth + 1, shape);
        // The kind is still recorded so that a reader can report a wrong kind. Skip begins at the
        // same bracket and adds the nesting level itself, hence depth and not depth + 1.
        out.kind_ = Value::Kind::Object;
        return Skip(depth);
      case '[':
        if (shape_ == nullptr) return ParseArray(out, depth + 1);
        out.kind_ = Value::Kind::Array;
        return Skip(depth);
      case '"':
        out.kind_ = Value::Kind::String;
        // A shaped parse keeps texts to a size no field needs to exceed.
        if (shape_ != nullptr) return ParseString(&out.text_, kMaxBuiltString, true);
        return ParseString(&out.text_);
      case 't':
        out.kind_ = Value::Kind::Bool;
        out.bool_ = true;
        return ParseWord("true");
      case 'f':
        out.kind_ = Value::Kind::Bool;
        return ParseWord("false");
      case 'n':
        // A fresh Value is already Null, so only the word needs checking.
        return ParseWord("null");
      default:
        // Also the catch-all: a byte that is neither '-' nor a digit is refused there as no
        // beginning of a value.
        return ParseNumber(&out);
    }
  }

  // Checks one value without building anything.
  bool Skip(int depth) {
    // Follows the same grammar as ParseValue, so a malformed member fails the parse even when
    // nobody reads it. Passing nullptr turns the shared helpers into pure checks.
    if (pos_ >= s_.size()) return Fail("");
    switch (s_[pos_]) {
      case '{':
        return SkipContainer(depth + 1, '}');
      case '[':
        return SkipContainer(depth + 1, ']');
      case '"':
        return ParseString(nullptr);
      case 't':
        return ParseWord("true");
      case 'f':
        return ParseWord("false");
      case 'n':
        return ParseWord("null");
      default:
        return ParseNumber(nullptr);
    }
  }

  bool SkipContainer(int depth, char close) {
    if (depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth));
    ++pos_;
    SkipSpace();
    // The empty container is settled before the loop, because inside it a value must follow. That
    // is also what makes "[1,]" an error.
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Objects need a key and a colon first; from there on both containers share the value and
      // separator steps.
      if (close == '}') {
        if (pos_ >= s_.size()) return Fail("");
        if (s_[pos_] != '"')
          return Fail("invalid " + Describe(s_[pos_]) + " looking for beginning of object key string");
        if (!ParseString(nullptr)) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return Fail("");
        if (s_[pos_] != ':') return Fail("invalid " + Describe(s_[pos_]) + " after object key");
        ++pos_;
        SkipSpace();
      }
      if (!Skip(depth)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("");
      if (s_[pos_] == close) break;
      if (s_[pos_] != ',')
        return Fail("invalid " + Describe(s_[pos_]) +
                    (close == '}' ? " after object key:value pair" : " after array element"));
      ++pos_;
    }
    ++pos_;
    return true;
  }

  bool ParseWord(std::string_view word) {
    // Going byte by byte puts the error on the first wrong one: "trux" fails at offset 3.
    for (char c : word) {
      if (pos_ >= s_.size() || s_[pos_] != c) {
        return Fail("invalid " + (pos_ < s_.size() ? Describe(s_[pos_]) : "") + " in literal");
      }
      ++pos_;
    }
    return true;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // At least one digit is required, so "1." and "1e+" are refused.
    if (pos_ == start) return Fail(pos_ < s_.size() ? "invalid " + Describe(s_[pos_]) + " in number" : "");
    return true;
  }

  bool ParseNumber(Value* out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Fail("");
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then
    // rejects the 1 as an unexpected byte.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      // Cannot fail, as the first digit has just been seen.
      Digits();
    } else {
      return Fail("invalid " + Describe(s_[pos_]) + " looking for beginning of value");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    // The literal is copied without conversion, so 1e999 passes here and its range is left to
    // whoever reads the field.
    if (out != nullptr) {
      out->kind_ = Value::Kind::Number;
      out->text_.assign(s_.data() + start, pos_ - start);
    }
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  int ReadHex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const int d = HexDigit(s_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // pos_ at the 'u' of "\u"; leaves pos_ after the escape (or pair of escapes).
  bool ParseUnicodeEscape(std::string* out) {
    const int cp = ReadHex4(pos_ + 1);
    if (cp < 0) {
      // Steps over the hex digits that are good, so the error points at the first bad byte, or at
      // the end of the text.
      pos_ = pos_ + 1;
      while (pos_ < s_.size() && HexDigit(s_[pos_]) >= 0) ++pos_;
      return Fail("invalid " + (pos_ < s_.size() ? Describe(s_[pos_]) : "") + " in \\u escape");
    }
    // Past the 'u' and its four digits.
    pos_ += 5;
    if (cp < 0xD800 || cp > 0xDFFF) {
      if (out != nullptr) utf8::Append(*out, static_cast<uint32_t>(cp));
      return true;
    }
    // A high surrogate followed by an escaped low one makes one character; any other
    // surrogate stands alone and becomes U+FFFD.
    if (cp < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const int low = ReadHex4(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (out != nullptr)
          utf8::Append(*out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                 (static_cast<uint32_t>(low) - 0xDC00));
        return true;
      }
    }
    if (out != nullptr) utf8::Append(*out, utf8::kReplacement);
    return true;
  }

  bool ParseEscape(std::string* out) {
    ++pos_;  // the backslash
    if (pos_ >= s_.size()) return Fail("");
    const char c = s_[pos_];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return ParseUnicodeEscape(out);
      default:
        return Fail("invalid " + Describe(c) + " in string escape code");
    }
    if (out != nullptr) out->push_back(plain);
    ++pos_;
    return true;
  }

  // pos_ at the opening quote. With no `out` the string is only checked; once `out` holds more
  // than `limit` bytes nothing more is added, or, with `refuse`, the parse fails.
  bool ParseString(std::string* out, size_t limit = std::string::npos, bool refuse = false) {
    // Kept for the size error, which names the opening quote and not the cursor; that is why it is
    // written without Fail.
    const size_t start = pos_;
    ++pos_;
    for (;;) {
      // Tested on every round, so bytes added by a run, an escape or a multi-byte character are
      // all caught before more is read.
      if (out != nullptr && out->size() > limit) {
        if (refuse) {
          error_ = "json: value too large at offset " + std::to_string(start) + ": string longer than " +
                   std::to_string(limit) + " bytes";
          return false;
        }
        // The rest is still checked but no longer stored. What was stored stays longer than the
        // limit, so a cut key cannot equal a name that fits within it.
        out = nullptr;
      }
      // Plain ASCII is copied in one piece; the scan stops at whatever needs a decision.
      size_t run = pos_;
      while (run < s_.size()) {
        const auto u = static_cast<unsigned char>(s_[run]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++run;
      }
      if (out != nullptr) {
        size_t n = run - pos_;
        // One byte beyond the limit is let in as the overflow mark: with limit 64 and 60 bytes
        // held, at most 5 more are copied. The test at the top guarantees that the subtraction
        // cannot wrap.
        if (limit != std::string::npos) n = std::min(n, limit + 1 - out->size());
        out->append(s_.data() + pos_, n);
      }
      pos_ = run;
      if (pos_ >= s_.size()) return Fail("");
      const auto u = static_cast<unsigned char>(s_[pos_]);
      if (u == '"' && (out == nullptr || out->size() <= limit || !refuse)) {
        ++pos_;
        return true;
      }
      // pos_ stays on the quote, so the next round meets the size test before anything else.
      if (u == '"') continue;  // refused at the top
      if (u == '\\') {
        if (!ParseEscape(out)) return false;
      } else if (u < 0x20) {
        return Fail("invalid " + Describe(s_[pos_]) + " in string literal");
      } else if (out != nullptr) {
        // Invalid UTF-8 is replaced, not refused, so stored text can grow longer than its source.
        pos_ += utf8::AppendValidOrReplacement(*out, s_, pos_);
      } else {
        uint32_t cp = 0;
        const size_t n = common::DecodeUtf8(s_, pos_, &cp);
        // A result of 0 marks an invalid byte; stepping over one byte keeps the loop moving.
        pos_ += n == 0 ? 1 : n;
      }
    }
  }

  // The shape's member that `key` fills, or nullptr.
  static const Shape* Member(const Shape& shape, std::string_view key) {
    // The first match in shape order wins, so names differing only in letter case cannot be told
    // apart.
    for (const Shape& m : shape.members)
      if (KeyMatches(key, m.key)) return &m;
    return nullptr;
  }

  bool ParseObject(Value& out, int depth, const Shape* shape) {
    if (depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth));
    ++pos_;
    out.kind_ = Value::Kind::Object;
    auto& members = out.members_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    if (depth == 1) members.reserve(16);  // a whole record at once
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("");
      if (s_[pos_] != '"')
        return Fail("invalid " + Describe(s_[pos_]) + " looking for beginning of object key string");
      // A full parse creates the entry first and reads the key into it. A shaped parse needs the
      // key before it can decide whether an entry is made at all.
      if (shape_ == nullptr) {
        auto& member = members.emplace_back();
        if (!ParseString(&member.first)) return false;
      } else {
        // Keys longer than any the reader knows need not be kept whole to be told apart.
        key_.clear();
        if (!ParseString(&key_, kMaxKnownKey)) return false;
      }
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("");
      if (s_[pos_] != ':') return Fail("invalid " + Describe(s_[pos_]) + " after object key");
      ++pos_;
      SkipSpace();
      if (shape_ == nullptr) {
        if (!ParseValue(members.back().second, depth, nullptr)) return false;
      } else if (const Shape* wanted = shape != nullptr ? Member(*shape, key_) : nullptr; wanted == nullptr) {
        if (!Skip(depth)) return false;
      } else {
        // Counts over the whole document, nested objects and repeated keys included: member 1024
        // is built, the next one fails.
        if (++built_ > kMaxBuiltMembers) {
          error_ = "json: value too large at offset " + std::to_string(pos_) + ": more than " +
                   std::to_string(kMaxBuiltMembers) + " members of a record";
          return false;
        }
        auto& member = members.emplace_back();
        // Copied before the value is parsed, because nested objects overwrite key_. The reference
        // to the entry stays valid meanwhile, as nested objects append to their own lists.
        member.first = key_;
        if (!ParseValue(member.second, depth, wanted)) return false;
      }
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("");
      if (s_[pos_] == '}') break;
      if (s_[pos_] != ',') return Fail("invalid " + Describe(s_[pos_]) + " after object key:value pair");
      ++pos_;
    }
    ++pos_;
    return true;
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth));
    ++pos_;
    out.kind_ = Value::Kind::Array;
    auto& items = out.items_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // The element is added before it is parsed; on failure the whole document is dropped with
      // it. Arrays are built only in a full parse, so there is no shape to hand down.
      if (!ParseValue(items.emplace_back(), depth, nullptr)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("");
      if (s_[pos_] == ']') break;
      if (s_[pos_] != ',') return Fail("invalid " + Describe(s_[pos_]) + " after array element");
      ++pos_;
    }
    ++pos_;
    return true;
  }

  // A view, so the text must outlive Run. The result holds copies and does not depend on it.
  std::string_view s_;
  // Null for a full parse; it stays the same throughout, unlike the shape arguments handed down.
  const Shape* shape_;
  size_t pos_ = 0;
  size_t built_ = 0;
  // Scratch for the current key in a shaped parse, reused so that ignored keys need no string of
  // their own.
  std::string key_;
  std::string error_;
};

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // The exact pass covers all members before letter case is ignored: in {"id":1,"ID":2}, looking
  // up "ID" gives 2. Among exact repeats the first is returned. The pointer is into this value and
  // lives no longer than it.
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : members_) {
    if (AsciiEqualFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

Value Value::Null() { return Value(); }

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The literal is stored as given, with no check that it is a valid JSON number.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

// Order and repeated keys are kept as given, and lookups depend on that order.
Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

common::Result<Value> Parse(std::string_view text) { return DocumentParser(text, nullptr).Run(); }

common::Result<Value> Parse(std::string_view text, const Shape& shape) {
  return DocumentParser(text, &shape).Run();
}

bool KeyMatches(std::string_view key, std::string_view field) {
  // The exact test is a shortcut; folding alone would give the same answer.
  return key == field || AsciiEqualFold(key, field);
}

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  // Reached only for a value outside the enum.
  return "value";
}

std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  // s is longer than kMax here, so s[cut] exists. If a three-byte character starts at byte 39,
  // s[40] is a continuation byte and the cut moves back to 39.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return std::string(s.substr(0, cut)) + "...";
}

common::Error WrongKind(const Value& v, std::string_view field) {
  std::string msg = "json: wrong kind for field ";
  msg.append(field);
  msg += ": ";
  msg += KindName(v.kind());
  // Only a number shows its content, shortened; the text of a wrongly placed string is left out.
  if (v.kind() == Value::Kind::Number) msg += " " + Excerpt(v.text());
  return common::Error(std::move(msg));
}

common::Error ReadText(const Value& v, std::string_view field, std::string& out) {
  // Null counts as success, and `out` is left alone on a wrong kind too, so a default set
  // beforehand survives both.
  if (v.is_null()) return common::Error();
  if (v.kind() != Value::Kind::String) return WrongKind(v, field);
  out = v.text();
  return common::Error();
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      const auto u = static_cast<unsigned char>(s[run]);
      // Everything that cannot be copied as it stands ends the run.
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\' || u == '<' || u == '>' || u == '&') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      // The return value is the number of source bytes used, so the common step of one byte below
      // must be skipped.
      i += utf8::AppendEscapedForJson(out, s, i);
      continue;
    }
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u";
        common::AppendHex(out, u, 4);
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace model::json
