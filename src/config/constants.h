#pragma once
// Fixed addresses, paths and pauses, in one place. The process holds one Constants with these
// values; unit tests hand their own, changed ones to the code under test.
#include <chrono>
#include <cstddef>
#include <string>

#include "config/version.h"

namespace agent {

// The largest configuration file read. Any real one is a few kilobytes; a file past this (a log
// written over it, a device named by mistake) is refused rather than read into memory.
inline constexpr size_t kConfigFileMaxBytes = size_t{1} << 20;

// The largest of the node's own files read back. The biggest is the state file, the node record
// with the server's data from an answer of at most http_max_body; a file far past that in its
// place is not the agent's and is refused rather than read into memory.
inline constexpr size_t kNodeFileMaxBytes = size_t{4} << 20;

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
  // Devices that start together (a site's power returns, an image rolls out) must not stay in
  // step: the first cycle waits a random part of this, and every pause is drawn from
  // cycle_pause * (1 +- pause_jitter), which keeps the average rhythm.
  std::chrono::milliseconds start_spread{10000};
  double pause_jitter = 0.1;
  // A failing server (no answer, 5xx, 429) is given room: after this many failed exchanges in a
  // row the next request waits a random time up to cycle_pause * 2^k, at most backoff_cap.
  int backoff_after = 3;
  std::chrono::milliseconds backoff_cap{300000};
  // The longest Retry-After honoured.
  std::chrono::milliseconds retry_after_cap{3600000};
  // A server address taken from the server's record that has not answered for fallback_after,
  // with at least fallback_exchanges exchanges tried, is left for the last address that answered.
  std::chrono::milliseconds fallback_after{300000};
  int fallback_exchanges = 3;
  // The time of the last report the server took is kept in the data directory at most this often
  // (and at the first report after a start, and at the stop), so that the flash is spared.
  std::chrono::milliseconds last_report_interval{3600000};
  // How long a call to the service manager may wait for its answer.
  std::chrono::milliseconds service_manager_timeout{25000};
  // Server exchange: name resolution and TCP set-up; TCP connection to a ready TLS session
  // (a proxy tunnel counts here too); the whole exchange, redirects included, so a silent
  // server cannot hold a cycle longer; bytes of (unpacked) answer body kept.
  std::chrono::milliseconds http_connect_timeout{30000};
  std::chrono::milliseconds http_handshake_timeout{10000};
  std::chrono::milliseconds http_exchange_timeout{60000};
  size_t http_max_body = 1 << 20;
  // Device programs: the time each may run before its whole process group is killed. Start-up
  // runs fbset, convert, fbi and wg twice before READY, so together they stay inside the unit's
  // TimeoutStartSec=5min (10 + 180 + 30 + 2 x 20 = 260 s). convert fits the caption by rendering
  // it over and over: about 5 s of processor time here at 1920x1080, a minute or more on a slow
  // ARM board. fbset answers at once; wg may wait for the kernel's random pool early in a boot;
  // fbi shows the image and ends (a viewer it leaves in the background does not count).
  std::chrono::milliseconds fbset_timeout{10000};
  std::chrono::milliseconds convert_timeout{180000};
  std::chrono::milliseconds fbi_timeout{30000};
  std::chrono::milliseconds wg_timeout{20000};
  // Bytes of a program's standard output kept, from its start: a key, a mode line or an error
  // text is far shorter.
  size_t command_max_output = size_t{64} * 1024;
  // At a stop, what the programs left running (the viewer fbi leaves) is sent TERM and given this
  // long to end before it is killed; inside the unit's TimeoutStopSec=30s with the rest of a stop.
  std::chrono::milliseconds program_stop_grace{1000};
};

}  // namespace agent
