#pragma once
// JSON codec of our own: the node record's exact wire and state-file forms, and a small
// document reader for the server's answer records.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "model/node.h"

namespace model::json {

class DocumentParser;

// A parsed JSON document. Strings hold UTF-8 with invalid bytes replaced by U+FFFD; numbers
// keep their literal text so that each field can check its own range.
class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  // String content, or the literal text of a number.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }
  // Member whose key equals `key`, else the first one equal ignoring ASCII letter case; nullptr
  // when neither exists or this is not an object.
  const Value* Find(std::string_view key) const;

  // Construction, used by the parser.
  static Value Null();
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<std::pair<std::string, Value>> members);

 private:
  friend class DocumentParser;  // builds values in place

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Key equality as the record reads it: exact, or equal ignoring ASCII letter case. Walking an
// object's members with it in order gives the record's rule for repeated keys: the last one wins.
bool KeyMatches(std::string_view key, std::string_view field);

// Parses a whole JSON text (nesting depth capped). Errors name the byte offset.
common::Result<Value> Parse(std::string_view text);

// What a reader takes from an object: its members by key (matched as KeyMatches does), each
// with the members it takes in turn when it is an object itself.
struct Shape {
  std::string_view key;
  std::vector<Shape> members;
};
// Parses and checks the whole text as Parse does, but builds only the members that `shape`
// names, so that an answer cannot buy memory with members, elements or nesting nobody reads.
// Every other member is checked and dropped; an array, or an object where the shape expects a
// plain value, keeps only its kind. Building more than 1024 members, or a text of more than
// 64 KiB, fails.
common::Result<Value> Parse(std::string_view text, const Shape& shape);
// The node record's members, as DecodeNode reads them.
const Shape& NodeShape();

// Appends s as a JSON string literal with the record's escaping (<, >, & and U+2028/9 escaped,
// invalid UTF-8 written as \ufffd).
void AppendString(std::string& out, std::string_view s);

// Reads a text field the way the node codec does: null leaves `out` unchanged, a string is
// taken, anything else is a wrong-kind error naming `field`.
common::Error ReadText(const Value& v, std::string_view field, std::string& out);

// RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (cut to
// nanoseconds) and Z or a numeric offset, which the result keeps.
common::Result<Timestamp> ParseTimestamp(std::string_view text);
// The form the record writes: fraction without trailing zeros, Z for a zero offset. Fails for a
// year outside 0..9999.
common::Result<std::string> FormatTimestamp(const Timestamp& t);

// Shortest text that reads back as the same 32-bit value, exponent form only below 1e-6 or from
// 1e21. Fails for NaN and infinities.
common::Result<std::string> FormatFloat32(float f);

}  // namespace model::json

namespace model {

// Compact form for the server; fails on a non-finite float or a year outside 0..9999.
common::Result<std::string> EncodeCompact(const Node& n);
// Two-space indented form for the state file, no trailing line feed.
common::Result<std::string> EncodeIndented(const Node& n);

// Reads into an existing record. Invalid JSON fills nothing. A wrong-kind value is skipped and
// the first such error returned while the other keys are still taken; a timestamp that does
// not parse stops reading at that key. null (the whole text or a value) leaves fields unchanged,
// except "DeletedAt" which it unsets.
common::Error DecodeNode(std::string_view text, Node& into);
common::Error DecodeNode(const json::Value& v, Node& into);

}  // namespace model
