#pragma once
// What the server may put into the fields it owns. Its values end up in configuration files that
// root-run programs read (and in a URL), so each field is held to what it is.
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/node.h"

namespace model {

enum class FieldKind {
  AddressList,     // IPv4/IPv6 addresses, each with an optional /prefix, separated by commas
  HostPort,        // host:port; the host a name, an IPv4 address or a bracketed IPv6 address
  ServiceAddress,  // host:port as above, or a port alone
  ServerAddress,   // a host as above, with an optional :port
  WireGuardKey,    // 44 characters of base64 that decode to 32 bytes
  Text,            // anything without control characters
};

// Why v is not a WireGuard key as `wg genkey` prints it (44 characters of base64 that decode to
// 32 bytes); empty when it is. Unlike CheckValue, the empty text is no key.
std::string WireGuardKeyFault(std::string_view v);

// Why `value` is not a value of `kind`; empty when it is. The empty value is always accepted:
// the server sends it for data it has not assigned yet.
std::string CheckValue(FieldKind kind, std::string_view value);

// The first server-owned text field of `server` that must not be taken in: an error whose
// message is "<field>: <why>", with `field` (when given) set to the field's JSON path, such as
// "wg.server.endpoint". No error when every field is acceptable.
common::Error CheckServerData(const Node& server, std::string* field = nullptr);

}  // namespace model
