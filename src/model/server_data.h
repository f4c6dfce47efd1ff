#pragma once
// What the server may put into the fields it owns. Its values end up in configuration files that
// root-run programs read (and in a URL), so each field is held to what it is.
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/node.h"

namespace model {

// The forms each kind takes are the ones its program reads as meant (wg-quick and wg for the
// WireGuard fields, stunnel for its own), less those it reads only by accident: a port of 0 or
// past 65535, service names, spaces inside a value.
enum class FieldKind {
  // IPv4/IPv6 addresses, each with an optional /prefix, separated by commas with optional
  // spaces around each item (wg-quick's Address, wg's AllowedIPs)
  AddressList,
  // host:port as wg reads an Endpoint: the host a name, an IPv4 address, or an IPv6 address
  // with or without brackets (wg takes the port after the last colon)
  HostPort,
  // stunnel's accept and connect: a port alone, or host:port with the host a name, an IPv4
  // address or an IPv6 address without brackets ("2001:db8::2:443", ":::51821"); stunnel cannot
  // resolve a bracketed one
  ServiceAddress,
  // a host as for HostPort with brackets around IPv6, with an optional :port (a URL's host part)
  ServerAddress,
  WireGuardKey,  // 44 characters of base64 that decode to 32 bytes
  Text,          // anything without control characters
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

// The first server-owned field whose value, although acceptable before approval, would make a
// tunnel file that its program refuses or cannot use: an empty wg.subnet ("AllowedIPs = " or
// "AllowedIPs = , <hosts>"), an empty endpoint or public key (wg refuses the empty value), an
// empty stunnel accept (stunnel listens on a port the kernel picks) or connect (stunnel connects
// to port 0). The error and `field` as for CheckServerData.
common::Error CheckTunnelData(const Node& server, std::string* field = nullptr);

// What a node whose status is `local` takes from the server: CheckServerData, and from approval
// on, when the node has tunnel files that work, CheckTunnelData too.
common::Error CheckServerRecord(NodeStatus local, const Node& server, std::string* field = nullptr);

// 8-4-4-4-12 hexadecimal digits: a node UUID as the identity files and the state file may hold it.
bool IsUUID(std::string_view s);

// The first IPv4 address of an address list (FieldKind::AddressList), without its prefix; empty
// when the list holds none (IPv6 only, empty, or not a list of addresses).
std::string FirstIPv4(std::string_view list);

}  // namespace model
