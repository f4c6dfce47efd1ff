// Checks of the server-owned fields, by what each one is.
#include "model/server_data.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

#include "common/hex.h"

namespace model {
namespace {

// The value as it can be shown in an error: control bytes as \xNN, long values cut.
std::string Quote(std::string_view v) {
  constexpr size_t kMax = 64;
  std::string out = "\"";
  for (size_t i = 0; i < v.size() && i < kMax; ++i) {
    const auto u = static_cast<unsigned char>(v[i]);
    if (u < 0x20 || u == 0x7F || u == '"' || u == '\\') {
      out += "\\x";
      common::AppendHex(out, u, 2);
    } else {
      out.push_back(v[i]);
    }
  }
  if (v.size() > kMax) out += "...";
  return out + "\"";
}

// Why a value holds a control character (C0, DEL or C1), or empty.
std::string ControlCharacter(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    const auto u = static_cast<unsigned char>(v[i]);
    if (u == '\n') return "holds a line feed";
    if (u == '\r') return "holds a carriage return";
    if (u == 0) return "holds a NUL byte";
    if (u < 0x20 || u == 0x7F) return "holds a control character";
    // U+0080..U+009F in UTF-8 (U+0085 is a line break to some readers).
    if (u == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(v[i + 1]) >= 0x80)
      return "holds a control character";
  }
  return "";
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal without sign, at most `max`.
bool Number(std::string_view s, uint32_t max) {
  if (!AllDigits(s) || s.size() > 5) return false;
  uint32_t v = 0;
  for (const char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
  return v <= max;
}

// 1 to 65535.
bool Port(std::string_view s) {
  return Number(s, 65535) && s.find_first_not_of('0') != std::string_view::npos;
}

bool IPv4(std::string_view s) {
  in_addr a{};
  return s.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool IPv6(std::string_view s) {
  in6_addr a{};
  return s.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// A DNS name: labels of letters, digits, '-' and '_' (seen in service names), 1 to 63 bytes,
// not starting or ending with '-'; one trailing dot allowed. The last label is not all digits:
// the resolver reads such a text as an address ("127.1") or fails on it ("10.0.0.256").
bool Name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return !AllDigits(label);
    start = dot + 1;
  }
}

// [IPv6] with an optional :port, or with one required.
bool Bracketed(std::string_view s, bool port_required) {
  const size_t close = s.find(']');
  if (!s.starts_with('[') || close == std::string_view::npos || !IPv6(s.substr(1, close - 1))) return false;
  const std::string_view rest = s.substr(close + 1);
  if (rest.empty()) return !port_required;
  return rest[0] == ':' && Port(rest.substr(1));
}

// host:port split at the last colon, as stunnel and wg split it: the host an IPv4 address, a
// name, or (when `ipv6`) an IPv6 address without brackets.
bool HostColonPort(std::string_view s, bool ipv6) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = s.substr(0, colon);
  return (IPv4(host) || Name(host) || (ipv6 && IPv6(host))) && Port(s.substr(colon + 1));
}

// A server address: a host with an optional port, IPv6 in brackets as in a URL.
bool ServerHost(std::string_view s) {
  if (s.starts_with('[')) return Bracketed(s, false);
  if (s.find(':') == std::string_view::npos) return IPv4(s) || Name(s);
  return HostColonPort(s, false);
}

// A WireGuard endpoint: wg takes IPv6 in brackets or not, the port after the last colon.
bool Endpoint(std::string_view s) { return s.starts_with('[') ? Bracketed(s, true) : HostColonPort(s, true); }

// stunnel's [host:]port: a port alone, or host:port with IPv6 unbracketed.
bool StunnelAddress(std::string_view s) { return Port(s) || HostColonPort(s, true); }

bool AddressWithPrefix(std::string_view s) {
  const size_t slash = s.find('/');
  const std::string_view addr = s.substr(0, slash);
  const bool v4 = IPv4(addr);
  if (!v4 && !IPv6(addr)) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = s.substr(slash + 1);
  return prefix.size() <= 3 && Number(prefix, v4 ? 32 : 128);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string AddressList(std::string_view v) {
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    const std::string_view item =
        Trim(v.substr(start, comma == std::string_view::npos ? v.npos : comma - start));
    if (!AddressWithPrefix(item)) return Quote(item) + " is not an IP address or address/prefix";
    if (comma == std::string_view::npos) return "";
    start = comma + 1;
  }
}

struct Checked {
  const char* field;
  FieldKind kind;
  const std::string* value;
};

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string WireGuardKeyFault(std::string_view v) {
  if (v.size() != 44 || v[43] != '=') return "is not 44 characters of base64 ending in '='";
  for (size_t i = 0; i < 43; ++i)
    if (Base64Digit(v[i]) < 0) return "holds a character outside base64";
  // 43 digits carry 258 bits; the last two must be zero for exactly 32 bytes.
  if ((Base64Digit(v[42]) & 3) != 0) return "does not decode to exactly 32 bytes";
  return "";
}

std::string CheckValue(FieldKind kind, std::string_view value) {
  if (value.empty()) return "";
  if (std::string why = ControlCharacter(value); !why.empty()) return why;
  switch (kind) {
    case FieldKind::AddressList:
      return AddressList(value);
    case FieldKind::HostPort:
      return Endpoint(value) ? "" : Quote(value) + " is not a host:port";
    case FieldKind::ServiceAddress:
      if (StunnelAddress(value)) return "";
      if (value.starts_with('[') && Bracketed(value, true))
        return Quote(value) + " is not a host:port or a port: stunnel takes IPv6 without brackets";
      return Quote(value) + " is not a host:port or a port";
    case FieldKind::ServerAddress:
      return ServerHost(value) ? "" : Quote(value) + " is not a host or host:port";
    case FieldKind::WireGuardKey: {
      std::string why = WireGuardKeyFault(value);
      return why.empty() ? "" : Quote(value) + " " + why;
    }
    case FieldKind::Text:
      return "";
  }
  return "unknown kind";
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

common::Error CheckServerData(const Node& s, std::string* field) {
  // Every text that MergeFromServer takes; the other fields it takes are numbers and times.
  const Checked fields[] = {
      {"hostname", FieldKind::Text, &s.Hostname},
      {"api", FieldKind::ServerAddress, &s.Api},
      {"wg.subnet", FieldKind::AddressList, &s.WG.Subnet},
      {"wg.hosts", FieldKind::AddressList, &s.WG.Hosts},
      {"wg.local.address", FieldKind::AddressList, &s.WG.Local.Address},
      {"wg.server.endpoint", FieldKind::HostPort, &s.WG.Server.Endpoint},
      {"wg.server.publickey", FieldKind::WireGuardKey, &s.WG.Server.PublicKey},
      {"stunnel.accept", FieldKind::ServiceAddress, &s.Stunnel.Accept},
      {"stunnel.connect", FieldKind::ServiceAddress, &s.Stunnel.Connect},
      {"screen.api", FieldKind::Text, &s.Screen.Api},
  };
  for (const Checked& c : fields) {
    std::string why = CheckValue(c.kind, *c.value);
    if (why.empty()) continue;
    if (field != nullptr) *field = c.field;
    return common::Error(std::string(c.field) + ": " + why);
  }
  if (field != nullptr) field->clear();
  return common::Error();
}

common::Error CheckTunnelData(const Node& s, std::string* field) {
  // Each line as the programs were seen to take it: wg refuses a key with no value and a list
  // that starts with an empty item; stunnel takes an empty address but listens on a port of the
  // kernel's choosing, or connects to port 0 on the local host.
  struct Needed {
    const char* field;
    const std::string* value;
    const char* why;
  };
  const Needed needed[] = {
      {"wg.subnet", &s.WG.Subnet, "is empty: WireGuard refuses AllowedIPs without the subnet"},
      {"wg.server.endpoint", &s.WG.Server.Endpoint, "is empty: WireGuard refuses an empty Endpoint"},
      {"wg.server.publickey", &s.WG.Server.PublicKey, "is empty: WireGuard refuses an empty PublicKey"},
      {"stunnel.accept", &s.Stunnel.Accept, "is empty: stunnel would listen on a port the kernel picks"},
      {"stunnel.connect", &s.Stunnel.Connect, "is empty: stunnel would connect to port 0"},
  };
  for (const Needed& n : needed) {
    if (!n.value->empty()) continue;
    if (field != nullptr) *field = n.field;
    return common::Error(std::string(n.field) + ": " + n.why);
  }
  if (field != nullptr) field->clear();
  return common::Error();
}

common::Error CheckServerRecord(NodeStatus local, const Node& server, std::string* field) {
  if (common::Error err = CheckServerData(server, field)) return err;
  if (local < APPROVED) return common::Error();
  return CheckTunnelData(server, field);
}

std::string FirstIPv4(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string_view item =
        Trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    const std::string_view addr = item.substr(0, item.find('/'));
    if (IPv4(addr) && AddressWithPrefix(item)) return std::string(addr);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return "";
}

}  // namespace model
