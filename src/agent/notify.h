#pragma once
// What the service manager is told (sd_notify): readiness, reload, stop, the node's status and
// the watchdog. Without NOTIFY_SOCKET in the environment every call does nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "model/node.h"

namespace agent::notify {

// What an operator needs to see in `systemctl status`: which node, which server, whether the
// server answers and whether the tunnel is up.
struct View {
  enum class Tunnel { Unknown, Ok, Down };
  model::NodeStatus status = model::NEW;
  std::string uuid;
  std::string server;                  // empty: no server address yet
  std::string config_path;             // named when there is no server address
  std::optional<int64_t> last_report;  // wall clock (unix seconds) of the last answered exchange
  std::optional<int64_t> retrying_at;  // wall clock of the next request while the server is given room
  Tunnel tunnel = Tunnel::Unknown;
  std::string server_failure;    // why the last exchange failed, in a few words; empty: it did not
  std::string reload_refused{};  // why the last reload was not taken; empty: it was (or none came)
};

// "ACTIVATED · node <uuid> · server <host:port> · last report 12:01:03 · tunnel ok", times local;
// "server <host:port>: connection refused" while the server fails; "· reload refused: <why>" at
// the end after a refused reload.
// control characters, whatever their source, shown escaped (\x0a).
std::string StatusText(const View& v);

// Start-up preparation is done; carries the status text.
void Ready(const View& v);
// The hangup re-read begins; Reloaded follows once it is done.
void Reloading();
void Reloaded();
// The stop request has been taken.
void Stopping();
// The status text, sent only when it differs from the last one sent.
void Status(const View& v);
// One per cycle of the main loop, so that a hung cycle is caught.
void Watchdog();

}  // namespace agent::notify
