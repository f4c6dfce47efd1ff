#pragma once
// Fixed addresses, paths and pauses, in one place. Unit tests may replace them through
// Fixed(); the binary always runs with these values.
#include <chrono>
#include <cstddef>
#include <string>

#include "agent/version.h"

namespace agent {

struct Constants {
  // The tunnel gateway's address inside the tunnel network.
  std::string tunnel_gateway = "10.100.0.1";
  // The service manager's private D-Bus socket.
  std::string service_manager_address = "unix:path=/run/systemd/private";
  // The media player's configuration.
  std::string player_dir = "/etc/vistrel";
  std::string player_service = "vistrel";
  // Pause between cycles of the main loop, and after each restart of the tunnel repair.
  std::chrono::milliseconds cycle_pause{10000};
  std::chrono::milliseconds repair_pause{5000};
  // How long a call to the service manager may wait for its answer.
  std::chrono::milliseconds service_manager_timeout{25000};
  // Server exchange: name resolution and TCP set-up; TCP connection to a ready TLS session
  // (a proxy tunnel counts here too); the whole exchange, redirects included, so a silent
  // server cannot hold a cycle longer; bytes of (unpacked) answer body kept.
  std::chrono::milliseconds http_connect_timeout{30000};
  std::chrono::milliseconds http_handshake_timeout{10000};
  std::chrono::milliseconds http_exchange_timeout{60000};
  size_t http_max_body = 1 << 20;
};

// The values in force; tests may change them before the code under test runs.
Constants& Fixed();

}  // namespace agent
