#include "device/identity.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "config/config.h"
#include "system/files.h"
#include "log/log.h"
#include "common/random.h"

namespace agent {
namespace {

constexpr int kTokenLength = 25;

std::string UUIDPath(const ConfigAgent& Config) { return JoinPath(Config.Paths.Data, "uuid"); }
std::string TokenPath(const ConfigAgent& Config) { return JoinPath(Config.Paths.Data, "token"); }

common::Result<std::string> SystemHostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return {"", common::ErrnoError("uname", errno)};
  std::string name(u.nodename);
  if (name.empty()) return {"", common::Error("uname: empty host name")};
  return {name, common::Error()};
}

std::string CanonicalUUID(const unsigned char (&b)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

common::Result<std::string> NewUUIDv7() {
  unsigned char b[16];
  if (auto err = common::RandomBytes(b, sizeof b)) return {"", err};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // variant 10
  return {CanonicalUUID(b), common::Error()};
}

common::Error HostnameLoad(model::Node& NodeState) {
  if (!NodeState.Hostname.empty()) {
    log::Debug("Already set", {{"hostname", NodeState.Hostname}});
    return common::Error();
  }
  auto res = SystemHostname();
  if (res.err) {
    log::Error("Getting hostname failed", {{"error", res.err}});
    return res.err;
  }
  NodeState.Hostname = res.value;
  log::Debug("Found exist", {{"hostname", NodeState.Hostname}});
  return common::Error();
}

void HostnameReport(const model::Node& NodeState) {
  if (!NodeState.Hostname.empty()) {
    log::Info("Hostname updated", {{"hostname", NodeState.Hostname}});
  } else {
    log::Debug("Nothing to set");
  }
}

common::Error UUIDCreate(const ConfigAgent& Config, model::Node& NodeState) {
  auto res = NewUUIDv7();
  if (res.err) {
    log::Error("UUID generation failed", {{"error", res.err}});
    return res.err;
  }
  NodeState.UUID = res.value;
  // The UUID counts as created even when its file cannot be written: the state file keeps it.
  (void)WriteStringTo(NodeState.UUID, UUIDPath(Config));
  log::Info("UUID created", {{"UUID", NodeState.UUID}});
  return common::Error();
}

common::Error UUIDLoad(const ConfigAgent& Config, model::Node& NodeState) {
  const std::string path = UUIDPath(Config);
  auto res = ReadStringFile(path);
  if (res.err) {
    log::Error("UUID loading failed", {{"file", path}, {"error", res.err}});
    return res.err;
  }
  NodeState.UUID = res.value;
  log::Debug("UUID loaded", {{"UUID", NodeState.UUID}});
  return common::Error();
}

common::Error UUIDSet(const ConfigAgent& Config, model::Node& NodeState) {
  if (!NodeState.UUID.empty()) {
    log::Debug("Already set", {{"UUID", NodeState.UUID}});
    return common::Error();
  }
  auto flag = CheckFlag(Config.Paths.Settings, "uuid");
  if (flag.err) return flag.err;
  return flag.value ? UUIDLoad(Config, NodeState) : UUIDCreate(Config, NodeState);
}

common::Error TokenCreate(const ConfigAgent& Config, model::Node& NodeState) {
  NodeState.Token = common::RandStringRunes(kTokenLength);
  const std::string path = TokenPath(Config);
  // A token file left readable by others (older run, operator copy) would expose the new
  // token: narrow it before the secret goes in. Creation already uses 0600.
  ::chmod(path.c_str(), 0600);
  (void)WriteStringTo(NodeState.Token, path, 0600);
  log::Info("Token created");
  return common::Error();
}

common::Error TokenLoad(const ConfigAgent& Config, model::Node& NodeState) {
  const std::string path = TokenPath(Config);
  auto res = ReadStringFile(path);
  if (res.err) {
    log::Error("Token loading failed", {{"file", path}, {"error", res.err}});
    return res.err;
  }
  NodeState.Token = res.value;
  log::Debug("Token loaded");
  return common::Error();
}

common::Error TokenSet(const ConfigAgent& Config, model::Node& NodeState) {
  if (!NodeState.Token.empty()) {
    log::Debug("Already set");
    return common::Error();
  }
  auto flag = CheckFlag(Config.Paths.Settings, "token");
  if (flag.err) return flag.err;
  return flag.value ? TokenLoad(Config, NodeState) : TokenCreate(Config, NodeState);
}

}  // namespace agent
