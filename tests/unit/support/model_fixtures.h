#pragma once
// A node record with every field set to a distinct, recognisable value.
#include <cstdint>

#include "model/node.h"

namespace model_fixtures {

inline model::Node FullNode() {
  model::Node n;
  n.ID = 42;
  n.CreatedAt = {1740816000, 500000000, 7200};              // 2025-03-01T10:00:00.5+02:00
  n.UpdatedAt = {1740830400, 123456789, 0};                 // 2025-03-01T12:00:00.123456789Z
  n.DeletedAt = {true, {1740837600, 0, -5 * 3600 - 1800}};  // 2025-03-01T08:30:00-05:30
  n.UUID = "0195c0de-7a1e-7000-8000-000000000001";
  n.Type = "player";
  n.Token = "tok<en>&";
  n.Hostname = "screen-01";
  n.Version = "2.0.2";
  n.Api = "api.example.test";
  n.WG.Subnet = "10.8.0.0/16";
  n.WG.Hosts = "10.8.0.0/16,10.9.0.0/16";
  n.WG.Local.Address = "10.8.0.7/32";
  n.WG.Local.PublicKey = "LPUB=";
  n.WG.Local.PrivateKey = "LPRIV=";
  n.WG.Server.Endpoint = "127.0.0.1:51820";
  n.WG.Server.PublicKey = "SPUB=";
  n.Stunnel.Accept = "127.0.0.1:5000";
  n.Stunnel.Connect = "tunnel.example.test:443";
  n.Stunnel.Config = "/etc/stunnel";
  n.Geo.Lat = 55.75f;
  n.Geo.Lon = -37.625f;
  n.Screen.Api = "media.example.test";
  n.Screen.Version = 3;
  n.Screen.Flipped = true;
  n.Screen.Xorg = {true, false, true};
  n.Screen.Position = {-10, 20};
  n.Screen.Resolution = {1080, 1920};
  n.Uptime = {90000000000, 3600000000000};
  n.Status = model::ACTIVATED;
  return n;
}

// FullNode with every integer at an edge of its type and instants past 2038-01-19 (a 32-bit
// time_t) and 2106-02-07 (a 32-bit unsigned count): what a 32-bit build cuts first.
inline model::Node WideNode() {
  model::Node n = FullNode();
  n.ID = UINT64_MAX;
  n.CreatedAt = {int64_t{1} << 31, 1, 0};                  // 2038-01-19T03:14:08.000000001Z
  n.UpdatedAt = {int64_t{1} << 32, 999999999, 14 * 3600};  // 2106-02-07T20:28:16.999999999+14:00
  n.DeletedAt = {true, {253402300799, 0, -12 * 3600}};     // 9999-12-31T11:59:59-12:00
  n.Screen.Version = INT64_MIN;
  n.Screen.Position = {INT64_MIN, INT64_MAX};
  n.Screen.Resolution = {int64_t{1} << 32, (int64_t{1} << 31) + 1};
  n.Uptime = {(int64_t{1} << 31) * 1000000000 + 1, INT64_MAX};  // past 2^31 s; the longest
  n.Status = model::NodeStatus{int64_t{1} << 32};
  return n;
}

}  // namespace model_fixtures
