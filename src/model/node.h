#pragma once
// The node record: the agent's whole picture of its device.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace model {

// The node's place in its life. A number the server or the state file holds that names no
// status is kept as it is, and written back unchanged.
enum class NodeStatus : int64_t {
  NEW = 0,
  SETUPPED = 1,
  WAITING = 2,
  APPROVED = 3,
  CONNECTED = 4,
  CONFIGURED = 5,
  ACTIVATED = 6,
  BANNED = 7,
};
inline constexpr NodeStatus NEW = NodeStatus::NEW;
inline constexpr NodeStatus SETUPPED = NodeStatus::SETUPPED;
inline constexpr NodeStatus WAITING = NodeStatus::WAITING;
inline constexpr NodeStatus APPROVED = NodeStatus::APPROVED;
inline constexpr NodeStatus CONNECTED = NodeStatus::CONNECTED;
inline constexpr NodeStatus CONFIGURED = NodeStatus::CONFIGURED;
inline constexpr NodeStatus ACTIVATED = NodeStatus::ACTIVATED;
inline constexpr NodeStatus BANNED = NodeStatus::BANNED;

constexpr int64_t StatusNumber(NodeStatus s) { return static_cast<int64_t>(s); }

// "NEW" .. "BANNED" for 0..7, "UNKNOWN" otherwise.
std::string StatusToString(NodeStatus s);
// "ACTIVATED(6)", for test failures and debugging.
std::ostream& operator<<(std::ostream& os, NodeStatus s);

// Signed count of nanoseconds.
using Duration = int64_t;

// An instant with nanosecond precision and the UTC offset it was read with, so that it is
// written back in the same form. The default is 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 .. 999999999
  int32_t offset_seconds = 0;  // east of UTC
  bool operator==(const Timestamp&) const = default;
};

struct OptionalTimestamp {
  bool set = false;
  Timestamp at;
  bool operator==(const OptionalTimestamp&) const = default;
};

struct WGLocal {
  std::string Address;
  std::string PublicKey;
  std::string PrivateKey;  // never in the JSON form
};

struct WGServer {
  std::string Endpoint;
  std::string PublicKey;
};

struct WGData {
  std::string Subnet;
  std::string Hosts;
  WGLocal Local;
  WGServer Server;
};

struct StunnelData {
  std::string Accept;
  std::string Connect;
  std::string Config;
};

struct GeoData {
  float Lat = 0;
  float Lon = 0;
};

struct Xorg {
  bool Enabled = false;
  bool R = false;
  bool L = false;
};

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
};

struct Resolution {
  int64_t Height = 0;
  int64_t Width = 0;
};

struct Screen {
  std::string Api;
  int64_t Version = 0;
  bool Flipped = false;
  model::Xorg Xorg;
  Point Position;
  model::Resolution Resolution;
};

struct Uptime {
  Duration Agent = 0;
  Duration System = 0;
};

struct Node {
  uint64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  OptionalTimestamp DeletedAt;
  std::string UUID;
  std::string Type;
  std::string Token;
  std::string Hostname;
  std::string Version;
  std::string Api;
  WGData WG;
  StunnelData Stunnel;
  GeoData Geo;
  model::Screen Screen;
  model::Uptime Uptime;
  NodeStatus Status = NEW;

  // Agreement in identity, credentials, server address, every WG field and status.
  bool Equal(const Node& other) const;
  // True when text equals Token byte for byte.
  bool Auth(std::string_view text) const;
  // Compact JSON form.
  common::Result<std::string> EncodeJSON() const;
  // Reads JSON into this record by the reading rules.
  common::Error DecodeJSON(std::string_view data);

  // Takes the fields the server owns; nullptr changes nothing.
  void MergeFromServer(const Node* server);
  // Takes the fields the node owns; nullptr changes nothing.
  void MergeFromNode(const Node* node);
};

// The record as one log text: fields by name in declaration order, nested records in braces,
// never Token nor WG.Local.PrivateKey: {ID:0 CreatedAt:0001-01-01T00:00:00Z ... Status:6}.
std::string NodeText(const Node& node);

}  // namespace model
