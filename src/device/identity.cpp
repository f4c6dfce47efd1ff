#include "device/identity.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/hex.h"
#include "common/random.h"
#include "config/config.h"
#include "log/log.h"
#include "model/server_data.h"
#include "system/files.h"
#include "system/manifest.h"

namespace agent {
namespace {

constexpr int kTokenLength = 25;

std::string UUIDPath(const ConfigAgent& cfg) { return JoinPath(cfg.Paths.Data, "uuid"); }
std::string TokenPath(const ConfigAgent& cfg) { return JoinPath(cfg.Paths.Data, "token"); }

common::Result<std::string> SystemHostname() {
  struct utsname u {};
  if (::uname(&u) != 0) return common::ErrnoError("uname", errno);
  std::string name(u.nodename);
  if (name.empty()) return common::Error("uname: empty host name");
  return name;
}

std::string CanonicalUUID(const unsigned char (&b)[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    common::AppendHex(out, b[i], 2);
  }
  return out;
}

bool IsUUID(const std::string& s) { return model::IsUUID(s); }

// Printable ASCII without spaces: what a token read back from a torn or zero-filled file is not.
bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The file's trimmed content when it is there and holds a usable value; an empty or garbled
// file (a full disk, a crash) counts as missing.
common::Result<std::string> ReadValue(const std::string& path, bool (*valid)(const std::string&),
                                      const char* what) {
  auto res = ReadStringFile(path);
  if (res.err()) return res;
  if (!valid(res.value()))
    return common::Error("read " + path + ": " + (res.value().empty() ? "empty " : "invalid ") + what);
  return res;
}

// A file that is missing or holds no usable value gets the value the record holds back: a value
// made while the disk was full is kept as soon as it can be, not only in the state file.
void RestoreFile(const ConfigAgent& cfg, const std::string& path, const std::string& value,
                 bool (*valid)(const std::string&), mode_t mode) {
  if (!valid(value)) return;
  auto exists = CheckFileExist(path);
  if (exists.err()) return;
  if (exists.value()) {
    auto held = ReadStringFile(path);
    if (held.ok() && valid(held.value())) return;
  }
  NoteMade(cfg.Paths.Data, path);
  if (auto err = WriteStringTo(value, path, mode)) {
    log::Error("Can't restore file", {{"file", path}, {"error", err}});
    return;
  }
  log::Warn("File restored", {{"file", path}});
}

}  // namespace

common::Result<std::string> NewUUIDv7() {
  unsigned char b[16];
  if (auto err = common::RandomBytes(b, sizeof b)) return err;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // variant 10
  return CanonicalUUID(b);
}

common::Error HostnameLoad(model::Node& node) {
  if (!node.Hostname.empty()) {
    log::Debug("Already set", {{"hostname", node.Hostname}});
    return common::Error();
  }
  auto res = SystemHostname();
  if (res.err()) {
    log::Error("Getting hostname failed", {{"error", res.err()}});
    return res.err();
  }
  node.Hostname = res.value();
  log::Debug("Found exist", {{"hostname", node.Hostname}});
  return common::Error();
}

void HostnameReport(const model::Node& node) {
  if (!node.Hostname.empty()) {
    log::Info("Hostname updated", {{"hostname", node.Hostname}});
  } else {
    log::Debug("Nothing to set");
  }
}

common::Error UUIDCreate(const ConfigAgent& cfg, model::Node& node) {
  auto res = NewUUIDv7();
  if (res.err()) {
    log::Error("UUID generation failed", {{"error", res.err()}});
    return res.err();
  }
  node.UUID = res.value();
  // The UUID counts as created even when its file cannot be written: the state file keeps it.
  NoteMade(cfg.Paths.Data, UUIDPath(cfg));
  (void)WriteStringTo(node.UUID, UUIDPath(cfg));
  log::Info("UUID created", {{"UUID", node.UUID}});
  return common::Error();
}

common::Error UUIDLoad(const ConfigAgent& cfg, model::Node& node) {
  const std::string path = UUIDPath(cfg);
  auto res = ReadValue(path, IsUUID, "UUID");
  if (res.err()) {
    log::Error("UUID loading failed", {{"file", path}, {"error", res.err()}});
    return res.err();
  }
  node.UUID = res.value();
  log::Debug("UUID loaded", {{"UUID", node.UUID}});
  return common::Error();
}

common::Error UUIDSet(const ConfigAgent& cfg, model::Node& node) {
  if (!node.UUID.empty()) {
    log::Debug("Already set", {{"UUID", node.UUID}});
    RestoreFile(cfg, UUIDPath(cfg), node.UUID, IsUUID, 0644);
    return common::Error();
  }
  auto flag = CheckFlag(cfg.Paths.Settings, "uuid");
  if (flag.err()) return flag.err();
  return flag.value() ? UUIDLoad(cfg, node) : UUIDCreate(cfg, node);
}

common::Error TokenCreate(const ConfigAgent& cfg, model::Node& node) {
  node.Token = common::RandStringRunes(kTokenLength);
  const std::string path = TokenPath(cfg);
  // A fresh owner-only file replaces whatever was there, so the token never shows through an
  // older file's wider bits or a link. Not written, it is still the token: the state file keeps
  // it and a later start restores the file.
  NoteMade(cfg.Paths.Data, path);
  (void)WriteStringTo(node.Token, path, 0600);
  log::Info("Token created");
  return common::Error();
}

common::Error TokenLoad(const ConfigAgent& cfg, model::Node& node) {
  const std::string path = TokenPath(cfg);
  auto res = ReadValue(path, IsToken, "token");
  if (res.err()) {
    log::Error("Token loading failed", {{"file", path}, {"error", res.err()}});
    return res.err();
  }
  node.Token = res.value();
  NarrowSecretFile(path, node.Token);
  log::Debug("Token loaded");
  return common::Error();
}

common::Error TokenSet(const ConfigAgent& cfg, model::Node& node) {
  if (!node.Token.empty()) {
    log::Debug("Already set");
    RestoreFile(cfg, TokenPath(cfg), node.Token, IsToken, 0600);
    return common::Error();
  }
  auto flag = CheckFlag(cfg.Paths.Settings, "token");
  if (flag.err()) return flag.err();
  if (flag.value()) return TokenLoad(cfg, node);
  // The server knows the node by the token it was given: one still readable is never replaced.
  if (ReadValue(TokenPath(cfg), IsToken, "token").ok()) return TokenLoad(cfg, node);
  return TokenCreate(cfg, node);
}

}  // namespace agent
