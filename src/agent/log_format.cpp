// Line formatting of the structured log. (Placeholder forms; the exact rules live here.)
#include <cstdio>
#include <ctime>

#include "agent/log.h"

namespace agent::log {

// Quotes a value only when it needs it, so that key=value pairs can be told apart: say "hi"
// becomes "say \"hi\"", and an empty text becomes "". A backslash alone does not cause quoting, so
// a\b stays as it is; it is doubled only inside quotes.
std::string QuoteText(std::string_view s) {
  bool needs = s.empty();
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x80) needs = true;
  if (!needs) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(int64_t nanoseconds) { return std::to_string(nanoseconds) + "ns"; }

Attr NodeData(std::string key, const model::Node& node) {
  return Attr(std::move(key), "{UUID:" + node.UUID + "}");
}

std::string FormatLine(const Record& rec, int64_t unix_nanos) {
  // Whole seconds only: 1500000000 ns gives 1, and the fraction is not logged.
  const std::time_t secs = static_cast<std::time_t>(unix_nanos / 1000000000);
  std::tm tm{};
  // Local time, and the stamp carries no zone offset. The result goes into this call's own tm, not
  // into storage shared between threads.
  localtime_r(&secs, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = "time=";
  line += stamp;
  line += " level=";
  switch (rec.level) {
    case Level::Debug: line += "DEBUG"; break;
    case Level::Info: line += "INFO"; break;
    case Level::Warn: line += "WARN"; break;
    case Level::Error: line += "ERROR"; break;
  }
  line += " msg=" + QuoteText(rec.msg);
  for (const auto& a : rec.attrs) {
    line += " " + QuoteText(a.key) + "=";
    switch (a.kind) {
      case Kind::Text: line += QuoteText(a.text); break;
      // Put between quotes as it stands, without the escaping that Text gets.
      case Kind::Bytes: line += "\"" + a.text + "\""; break;
      case Kind::Int: line += std::to_string(a.integer); break;
      case Kind::Duration: line += FormatDuration(a.integer); break;
      case Kind::Float: line += std::to_string(a.number); break;
    }
  }
  line.push_back('\n');
  return line;
}

}  // namespace agent::log
