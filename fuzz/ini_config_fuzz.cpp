// The agent's configuration file: the INI reader, the integer forms and the overlay on the configuration.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "config/config.h"
#include "config/ini.h"

namespace {

// The file written back with every value quoted, so that its blanks and quotes survive.
std::string Write(const agent::ini::File& f) {
  // Nothing is escaped: the value a"b is written as "a"b", so reading it back relies on only the
  // outer quotes being dropped.
  std::string out;
  for (const auto& s : f.sections) {
    out += "[" + s.name + "]\n";
    for (const auto& [k, v] : s.keys) out += k + " = \"" + v + "\"\n";
  }
  return out;
}

// Sections are compared by position, so the same sections in another order count as a difference.
bool SameFile(const agent::ini::File& a, const agent::ini::File& b) {
  if (a.sections.size() != b.sections.size()) return false;
  for (size_t i = 0; i < a.sections.size(); ++i) {
    if (a.sections[i].name != b.sections[i].name || a.sections[i].keys != b.sections[i].keys) return false;
  }
  return true;
}

// ParseInt by other means: sign, base prefix, then the standard conversion of what is left.
std::optional<int64_t> ReferenceInt(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A lone 0 is too short for a prefix and stays decimal. Otherwise the letter's case is folded
  // and the prefix cut: 0X1F leaves 1F in base 16, 0b11 leaves 11 in base 2, and 017 loses just
  // its 0 and is read in base 8 as 15.
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    t.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  // Rejects what has no digits left, such as "", "-" or "0x", and a second sign as in "+-5" or
  // "0x-5".
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
  // The end pointer must reach the end of the text, or "12a" would pass as 12.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not.
  if (v > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return std::nullopt;
  // Negated while still unsigned, because 2^63 has no positive int64_t form to negate.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A text field after the overlay: the last non-empty value given, else what it held.
void ExpectText(const agent::ini::File& f, std::string_view section, std::string_view key,
                const std::string& before, const std::string& after) {
  std::string want = before;
  // A missing section, a missing key and an empty value all leave the earlier text in place.
  if (const auto* s = f.Find(section)) {
    if (auto v = s->Get(key); v && !v->empty()) want = *v;
  }
  FUZZ_CHECK(after == want, std::string(section) + "." + std::string(key) + " = " + after);
  FUZZ_CHECK(after.find('\n') == std::string::npos, std::string(section) + "." + std::string(key));
}

// With non-empty defaults, a field wrongly blanked by an empty value shows up in ExpectText.
agent::ConfigAgent Defaults() {
  agent::ConfigAgent c;
  c.API = {"manage.example.test:8443", "media.example.test", 3, ""};
  c.Global = {"screen", "city", "info"};
  c.Paths = {"/etc/vellamor/settings", "/var/lib/vellamor", "/tmp", "/etc/wireguard", "/etc/stunnel"};
  c.Service = {"wg-quick@meridane", "stunnel4", "udp2tcp"};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Integer forms on their own: the whole input as one value.
  FUZZ_CHECK(agent::ini::ParseInt(text) == ReferenceInt(text), text);

  auto parsed = agent::ini::Parse(text);
  // A refused file ends the run here; the overlay is tried just with files that parse.
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.err().message().empty(), "a failure without a message");
    return 0;
  }
  // A reference into `parsed`, which has to outlive every use of it below.
  const auto& file = parsed.value();
  for (const auto& s : file.sections) {
    FUZZ_CHECK(s.name.find('\n') == std::string::npos, s.name);
    for (const auto& [k, v] : s.keys) {
      // A '=' or line feed inside a key would make Write produce a line that splits at another
      // place, and the second reading could not match.
      FUZZ_CHECK(!k.empty() && k.find('\n') == std::string::npos && k.find('=') == std::string::npos, k);
      FUZZ_CHECK(v.find('\n') == std::string::npos, v);
    }
  }
  // What was read, written again, reads the same.
  const std::string again = Write(file);
  auto reparsed = agent::ini::Parse(again);
  FUZZ_CHECK(reparsed.ok(), reparsed.err().message() + " in " + again);
  FUZZ_CHECK(SameFile(file, reparsed.value()), again);

  // An untouched copy to compare with, since the overlay changes `cfg` in place.
  const agent::ConfigAgent before = Defaults();
  agent::ConfigAgent cfg = before;
  agent::ConfigOverlay(file, cfg);
  // Each call ties one section and key to its field. The names can differ: service.wireguard fills
  // Service.WG.
  ExpectText(file, "api", "api", before.API.API, cfg.API.API);
  ExpectText(file, "api", "media", before.API.Media, cfg.API.Media);
  ExpectText(file, "global", "type", before.Global.Type, cfg.Global.Type);
  ExpectText(file, "global", "geotype", before.Global.GeoType, cfg.Global.GeoType);
  ExpectText(file, "global", "loglevel", before.Global.LogLevel, cfg.Global.LogLevel);
  ExpectText(file, "paths", "settings", before.Paths.Settings, cfg.Paths.Settings);
  ExpectText(file, "paths", "data", before.Paths.Data, cfg.Paths.Data);
  ExpectText(file, "paths", "tmp", before.Paths.Tmp, cfg.Paths.Tmp);
  ExpectText(file, "paths", "wg", before.Paths.WG, cfg.Paths.WG);
  ExpectText(file, "paths", "stunnel", before.Paths.Stunnel, cfg.Paths.Stunnel);
  ExpectText(file, "service", "wireguard", before.Service.WG, cfg.Service.WG);
  ExpectText(file, "service", "stunnel", before.Service.Stunnel, cfg.Service.Stunnel);
  ExpectText(file, "service", "udp2tcp", before.Service.Udp2Tcp, cfg.Service.Udp2Tcp);
  int64_t version = before.API.Version;
  if (const auto* s = file.Find("api")) {
    if (auto v = s->Get("version")) {
      // A value that is no integer, the empty one included, keeps the default 3, while 0 and
      // negative numbers are taken: "0x10" gives 16 and "-1" gives -1.
      if (auto n = ReferenceInt(*v)) version = *n;
    }
  }
  FUZZ_CHECK(cfg.API.Version == version, std::to_string(cfg.API.Version));
  return 0;
}
