#include "files/rendered.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "common/fs.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "log/log.h"
#include "system/files.h"

namespace agent {
namespace {

// The digest as the "Config hash" record shows it; zeros when none can be made.
std::string HexSha256(std::string_view data) {
  const common::Result<common::Sha256Digest> digest = common::Sha256(data);
  return common::HexBytes(digest.ok() ? digest.value() : common::Sha256Digest{});
}

// How the target is written: files holding a key are the agent's and owner-only whatever was
// there; others keep the owner and bits of the regular file they replace (less write access for
// anyone but the owner: root-run programs read them), and are 0644 when new.
struct TargetMode {
  mode_t mode = 0644;
  std::optional<common::FileOwner> owner;
};

TargetMode ModeFor(const std::string& path, bool secret) {
  TargetMode m;
  if (secret) {
    m.mode = 0600;
    return m;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.mode = st.st_mode & 0755;
    m.owner = common::FileOwner{st.st_uid, st.st_gid};
  }
  return m;
}

// Writes one file through a temporary one; create failures and later ones are told apart
// because they are logged differently.
struct WriteOutcome {
  common::Error err;
  bool created = false;
};

// Whether path already holds exactly `text`: a regular file, read without following a link; one
// holding a key must also be the agent's and owner-only, or it is written again.
bool Holds(const std::string& path, const std::string& text, bool secret) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (secret && ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())) return false;
  auto read = common::ReadFile(path, common::Links::kRefuse);
  return read.ok() && read.value() == text;
}

WriteOutcome WriteThrough(const std::string& path, const std::string& text, const TargetMode& m) {
  auto pending = common::PendingFile::Create(path, m.mode);
  if (!pending.ok()) return {pending.err(), false};
  common::PendingFile& file = pending.value();
  common::Error err;
  if (m.owner) err = file.SetOwner(*m.owner);
  if (!err) err = file.SetMode(m.mode);
  if (!err) err = file.Write(text);
  if (!err) err = file.Commit();
  return {err, true};
}

}  // namespace

common::Result<bool> UpdateRenderedFile(const std::string& path, const std::string& text, bool secret,
                                        const std::string& config,
                                        const std::function<void()>& before_write) {
  const TargetMode mode = ModeFor(path, secret);

  // The rendering is left beside the target as the latest one made, for whoever looks. One that
  // already holds it is left alone: an unchanged node writes nothing to the device's flash.
  const std::string tmp = path + ".tmp";
  TargetMode tmp_mode = mode;
  tmp_mode.owner.reset();
  bool told = false;
  auto tell = [&] {
    if (before_write && !told) before_write();
    told = true;
  };
  if (!Holds(tmp, text, secret)) {
    tell();
    if (auto out = WriteThrough(tmp, text, tmp_mode); out.err) {
      if (out.created) {
        log::Error("Can't create file", {{"file", tmp}, {"error", out.err}});
      } else {
        log::Error("Can't create file", {{"error", out.err}});
      }
      return out.err;
    }
  }

  auto exists = CheckFileExist(path);
  if (!exists.ok()) log::Error("Can't check file", {{"file", path}, {"error", exists.err()}});
  // A target that cannot be checked or read is compared as empty, so it is rewritten.
  std::string old;
  if (exists.ok() && exists.value()) {
    // A link in the target's place is never taken as its content: it is replaced below.
    auto read = common::ReadFile(path, common::Links::kRefuse);
    if (read.ok()) {
      old = std::move(read).value();
    } else if (CheckDestination(path).ok()) {
      log::Error("Can't create file", {{"file", path}, {"error", read.err()}});
    }
  }
  const std::string old_hex = HexSha256(old);
  const std::string new_hex = HexSha256(text);
  log::Debug("Config hash", {{"old", old_hex}, {"new", new_hex}});
  // The bytes decide, not the digests: a digest that could not be made must not look like a match.
  // A key file others may read is written again owner-only, through a fresh file.
  if (old == text && (!secret || Holds(path, text, secret))) {
    log::Debug("Config matched", {{"file", path}});
    return false;
  }
  common::Error err = CheckDestination(path);
  if (!err) {
    tell();
    err = WriteThrough(path, text, mode).err;
  }
  if (err) {
    log::Error("Copying file failed", {{"src", tmp}, {"dst", path}, {"error", err}});
    return err;
  }
  log::Debug("Config updated", {{"config", config}});
  return true;
}

}  // namespace agent
