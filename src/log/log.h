#pragma once
// Process-wide structured logger: one text line per record on standard output,
// "time=... level=... msg=... key=value ...", each written whole under a lock.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Value kinds of an attribute; each is written in its own form.
enum class Kind { Text, Int, Float, Duration, Bytes };

struct Attr {
  std::string key;
  Kind kind = Kind::Text;
  std::string text;     // Text and Bytes
  int64_t integer = 0;  // Int and Duration (nanoseconds)
  double number = 0;    // Float

  Attr(std::string k, std::string_view v) : key(std::move(k)), text(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), text(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), text(v) {}
  Attr(std::string k, const common::Error& e) : key(std::move(k)), text(e.message()) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), kind(Kind::Int), integer(v) {}
  Attr(std::string k, int v) : key(std::move(k)), kind(Kind::Int), integer(v) {}
  Attr(std::string k, double v) : key(std::move(k)), kind(Kind::Float), number(v) {}
};

// Attribute constructors for the kinds that share a C++ type with another kind.
Attr Duration(std::string key, int64_t nanoseconds);
Attr Bytes(std::string key, std::string_view bytes);
// "hangup", "interrupt", "terminated" for 1, 2, 15.
std::string SignalName(int signo);

struct Record {
  Level level;
  std::string msg;
  std::vector<Attr> attrs;
  // The attribute's value as held (text, or decimal for numbers); "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// "debug", "info", "warning", "error" map to their level; anything else is Info.
Level LevelFromConfig(std::string_view value);

// Installs the minimum level once at start; records below it are dropped.
void Install(Level min_level);
Level MinLevel();

// Whether fd is the stream that JOURNAL_STREAM ("device:inode", as systemd sets it) names.
bool IsJournalStream(int fd, const char* journal_stream);
// With priorities on, each line starts with the <N> prefix journald reads (<7> DEBUG, <6> INFO,
// <4> WARN, <3> ERROR) and strips, so the journal keeps the line itself with its level.
void UseJournalPriorities(bool on);
// The prefix for a level, "<6>" and so on.
std::string_view JournalPriority(Level level);

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
// For records whose attributes depend on the case.
void Write(Level level, std::string_view msg, std::vector<Attr> attrs);
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Error, msg, attrs);
}

// Formats a record as its full line (with the trailing newline) at the given local time.
std::string FormatLine(const Record& rec, int64_t unix_nanos);
// Text value form: bare, or quoted with escapes when the rules require it.
std::string QuoteText(std::string_view s);
// The longest start of s, cut between characters, whose form as a text value (bare, or quoted
// and escaped, as QuoteText writes it) takes at most budget bytes: a value from outside cannot
// make a line longer than its budget, whatever escaping does to it.
std::string_view FitText(std::string_view s, size_t budget);
// Byte string form: always quoted, escaped as quoted text is.
std::string QuoteBytes(std::string_view s);
// Duration form: 3h2m1s, 1m0.5s, 1.5ms, 2µs, 0s.
std::string FormatDuration(int64_t nanoseconds);
// Floating-point form: shortest round trip, 0, 50, 33.333333333333336, 1e+06, 1e-05.
std::string FormatFloat(double v);

// Plain start-up line on standard error: "YYYY/MM/DD HH:MM:SS text\n" in local time.
void Plain(std::string_view text);

// Receives every record, at every level, beside standard output: `line` is what was written
// there, empty for a record below the minimum level. Called under the logger's lock, one record
// at a time, so it must not log itself.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(const Record& rec, std::string_view line) = 0;
};
// Puts o in place of the observer before it.
void SetObserver(Observer* o);
// Takes o away when it is the one in place.
void RemoveObserver(const Observer* o);

}  // namespace agent::log
