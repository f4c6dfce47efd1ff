#include "device/identity.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/hex.h"
#include "common/random.h"
#include "log/log.h"
#include "model/server_data.h"

namespace agent {
namespace {

constexpr int kTokenLength = 25;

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
common::Result<std::string> ReadValue(const NodeFiles& files, NodeFile file,
                                      bool (*valid)(const std::string&), const char* what) {
  auto res = files.ReadValue(file);
  if (res.err()) return res;
  if (!valid(res.value()))
    return common::Error("read " + files.Path(file) + ": " + (res.value().empty() ? "empty " : "invalid ") +
                         what);
  return res;
}

// A file that is missing or holds no usable value gets the value the record holds back: a value
// made while the disk was full is kept as soon as it can be, not only in the state file.
void RestoreFile(const NodeFiles& files, NodeFile file, const std::string& value,
                 bool (*valid)(const std::string&)) {
  if (!valid(value)) return;
  const std::string path = files.Path(file);
  auto exists = files.Exists(file);
  if (exists.err()) return;
  if (exists.value()) {
    auto held = files.ReadValue(file);
    if (held.ok() && valid(held.value())) return;
  }
  if (auto err = files.Write(file, value + "\n")) {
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

common::Error UUIDCreate(const NodeFiles& files, model::Node& node) {
  auto res = NewUUIDv7();
  if (res.err()) {
    log::Error("UUID generation failed", {{"error", res.err()}});
    return res.err();
  }
  node.UUID = res.value();
  // The UUID counts as created even when its file cannot be written: the state file keeps it.
  (void)files.Write(NodeFile::kUUID, node.UUID + "\n");
  log::Info("UUID created", {{"UUID", node.UUID}});
  return common::Error();
}

common::Error UUIDLoad(const NodeFiles& files, model::Node& node) {
  const std::string path = files.Path(NodeFile::kUUID);
  auto res = ReadValue(files, NodeFile::kUUID, IsUUID, "UUID");
  if (res.err()) {
    log::Error("UUID loading failed", {{"file", path}, {"error", res.err()}});
    return res.err();
  }
  node.UUID = res.value();
  log::Debug("UUID loaded", {{"UUID", node.UUID}});
  return common::Error();
}

common::Error UUIDSet(const NodeFiles& files, model::Node& node) {
  if (!node.UUID.empty()) {
    log::Debug("Already set", {{"UUID", node.UUID}});
    RestoreFile(files, NodeFile::kUUID, node.UUID, IsUUID);
    return common::Error();
  }
  auto flag = files.Flag(NodeFile::kUUID);
  if (flag.err()) return flag.err();
  return flag.value() ? UUIDLoad(files, node) : UUIDCreate(files, node);
}

common::Error TokenCreate(const NodeFiles& files, model::Node& node) {
  node.Token = common::RandStringRunes(kTokenLength);
  // A fresh owner-only file replaces whatever was there, so the token never shows through an
  // older file's wider bits or a link. Not written, it is still the token: the state file keeps
  // it and a later start restores the file.
  (void)files.Write(NodeFile::kToken, node.Token + "\n");
  log::Info("Token created");
  return common::Error();
}

common::Error TokenLoad(const NodeFiles& files, model::Node& node) {
  const std::string path = files.Path(NodeFile::kToken);
  auto res = ReadValue(files, NodeFile::kToken, IsToken, "token");
  if (res.err()) {
    log::Error("Token loading failed", {{"file", path}, {"error", res.err()}});
    return res.err();
  }
  node.Token = res.value();
  files.KeepPrivate(NodeFile::kToken, node.Token);
  log::Debug("Token loaded");
  return common::Error();
}

common::Error TokenSet(const NodeFiles& files, model::Node& node) {
  if (!node.Token.empty()) {
    log::Debug("Already set");
    RestoreFile(files, NodeFile::kToken, node.Token, IsToken);
    return common::Error();
  }
  auto flag = files.Flag(NodeFile::kToken);
  if (flag.err()) return flag.err();
  if (flag.value()) return TokenLoad(files, node);
  // The server knows the node by the token it was given: one still readable is never replaced.
  if (ReadValue(files, NodeFile::kToken, IsToken, "token").ok()) return TokenLoad(files, node);
  return TokenCreate(files, node);
}

}  // namespace agent
