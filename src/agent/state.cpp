#include "agent/state.h"

#include <sys/sysinfo.h>

#include "agent/fallback.h"
#include "log/log.h"
#include "model/json.h"
#include "model/server_data.h"

namespace agent {

namespace {

std::string UUIDFault(const std::string& uuid) {
  if (uuid.empty() || model::IsUUID(uuid)) return "";
  if (std::string why = model::CheckValue(model::FieldKind::Text, uuid); !why.empty()) return why;
  return "not a UUID";
}

// A stored value that fails its check (why) takes the value held before the load.
void RefuseStored(const std::string& path, const char* field, const std::string& why, std::string& loaded,
                  const std::string& held) {
  if (why.empty()) return;
  log::Warn("Stored value refused", {{"file", path}, {"field", field}, {"error", why}});
  loaded = held;
}

}  // namespace

void StateDump(const NodeFiles& files, const model::Node& node) {
  auto encoded = model::EncodeIndented(node);
  if (encoded.err()) {
    log::Error("Can't dump state", {{"error", encoded.err()}});
    return;
  }
  // Written in full and synced before it replaces the state file, so that a crash or a full disk
  // leaves the previous state or the new one, never an empty or torn file.
  if (auto err = files.Write(NodeFile::kState, encoded.value())) {
    log::Error("Can't dump state", {{"error", err}});
    return;
  }
  log::Debug("State dumped");
}

void StateLoad(const NodeFiles& files, model::Node& node) {
  const std::string path = files.Path(NodeFile::kState);
  auto exists = files.Exists(NodeFile::kState);
  if (exists.err() || !exists.value()) return;
  // Not a regular file (a pipe or a device in its place must not block or flood the agent), or
  // unreadable: nothing is taken.
  auto content = files.Read(NodeFile::kState);
  if (content.err()) return;
  // Malformed JSON fills nothing; a wrong-kind value skips only its own field.
  model::Node loaded = node;
  (void)model::DecodeNode(content.value(), loaded);
  // The address and the UUID go into every request's URL and into the service manager's status
  // text: a stored one that any other way in would refuse (an older release kept the server's
  // address unchecked) counts as absent.
  RefuseStored(path, "api", ServerAddressFault(loaded.Api), loaded.Api, node.Api);
  RefuseStored(path, "uuid", UUIDFault(loaded.UUID), loaded.UUID, node.UUID);
  // No version writes a status outside NEW..BANNED: such a file is damaged, and taking it would
  // leave the node warning in every cycle for ever. Like invalid JSON, nothing of it is taken but
  // the node's identity, which the server knows it by (its own files win when they hold one): it
  // registers again.
  if (loaded.Status < model::NEW || loaded.Status > model::BANNED) {
    log::Warn(
        "State file refused",
        {{"file", path},
         {"error", "status " + std::to_string(model::StatusNumber(loaded.Status)) + " is no known status"}});
    if (node.UUID.empty()) node.UUID = loaded.UUID;
    if (node.Token.empty()) node.Token = loaded.Token;
    return;
  }
  node = std::move(loaded);
}

void RefreshUptime(model::Node& node, std::chrono::steady_clock::time_point start) {
  node.Uptime.Agent = UptimeAgent(start);
  node.Uptime.System = UptimeSystem();
}

model::Duration UptimeAgent(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

model::Duration UptimeSystem() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<model::Duration>(info.uptime) * 1000000000LL;
}

}  // namespace agent
