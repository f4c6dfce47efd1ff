#include "device/stunnel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fs.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "device/templates.h"
#include "log/log.h"
#include "system/files.h"

namespace agent {
namespace {

// The pre-shared-key line: the UUID, a colon, the digest of the token as held, a line feed.
common::Result<std::string> PSKLine(const model::Node& node) {
  auto digest = common::Sha256(node.Token);
  if (digest.err()) {
    log::Error("stunnel: Token hashing failed", {{"error", digest.err()}});
    return digest.err();
  }
  return node.UUID + ":" + common::HexBytes(digest.value()) + "\n";
}

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The file at path as it stands now, with the digest of the line it was written with. Left empty
// when either cannot be had: the next check then writes the file again.
PSKWritten Stamp(const std::string& path, const std::string& line) {
  struct stat st {};
  auto digest = common::Sha256(line);
  if (::lstat(path.c_str(), &st) != 0 || digest.err()) return PSKWritten{};
  PSKWritten stamp;
  stamp.written = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = Nanos(st.st_mtim);
  stamp.ctime_ns = Nanos(st.st_ctim);
  stamp.line_digest = digest.value();
  return stamp;
}

// Puts the line in place and gives the file to stunnel4; logs its failures. Once the file is in
// place it is recorded, even when it could not be given to the account.
common::Error WritePSK(const NodeFiles& files, const std::string& line, PSKWritten& psk_written) {
  const std::string path = files.Path(NodeFile::kPSK);
  // A fresh file that replaces whatever is at the path (a link there is not followed), so the
  // key never lands anywhere else and only this file is given to the account.
  auto file = files.Begin(NodeFile::kPSK);
  if (file.err()) {
    log::Error("stunnel: File openning failed", {{"file", path}, {"error", file.err()}});
    return file.err();
  }
  // A failed write leaves no key file behind, so that the next setup writes it.
  if (auto err = file.value().Write(line)) {
    log::Error("stunnel: PSK writing failed", {{"file", path}, {"error", err}});
    return err;
  }
  auto ids = GidUidByName("stunnel4");
  common::Error owner_err;
  if (!ids.err()) {
    owner_err =
        file.value().SetOwner({static_cast<uid_t>(ids.value().uid), static_cast<gid_t>(ids.value().gid)});
    // Named after the key file, not the temporary name it still has.
    const size_t head = ("chown " + file.value().temp_path()).size();
    if (owner_err) owner_err = common::Error("chown " + path + owner_err.message().substr(head));
  }
  // Without the account, the key stays written and the agent's.
  if (auto err = file.value().Commit()) {
    log::Error("stunnel: PSK writing failed", {{"file", path}, {"error", err}});
    return err;
  }
  psk_written = Stamp(path, line);
  if (ids.err()) {
    log::Error("stunnel: Getting user data failed", {{"file", path}, {"error", ids.err()}});
    return ids.err();
  }
  if (owner_err) {
    log::Error("stunnel: Chown failed", {{"file", path}, {"error", owner_err}});
    return owner_err;
  }
  return common::Error();
}

// The key file's content, a link refused. `denied` tells a file there that the agent may not
// open: a service bounded without CAP_DAC_OVERRIDE meets stunnel4's own file so.
common::Result<std::string> ReadPSK(const NodeFiles& files, bool& denied) {
  return files.Read(NodeFile::kPSK, common::Links::kRefuse, &denied);
}

// Whether the key file holds the line: by its content when the agent may read it, else by the
// record of this run's own write of that line to that very file, untouched since (any write,
// replacement, chmod or chown moves its change time).
bool HoldsLine(const std::string& path, const std::string& line, const common::Result<std::string>& held,
               bool denied, const PSKWritten& psk_written) {
  if (held.ok()) return held.value() == line;
  if (!denied || !psk_written.written) return false;
  return Stamp(path, line) == psk_written;
}

// Others may read the key file (left so by an older run or an operator).
bool Wide(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

// What a key file that is not this node's line holds instead, for the record that rewrites it.
std::string Mismatch(const common::Result<std::string>& held, const model::Node& node) {
  if (!held.ok()) return "unreadable";
  const std::string& text = held.value();
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return "no key line";
  return text.compare(0, colon, node.UUID) == 0 ? "another key" : "another node";
}

}  // namespace

common::Error StunnelFillPSK(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written) {
  auto line = PSKLine(node);
  if (line.err()) return line.err();
  if (auto err = WritePSK(files, line.value(), psk_written)) return err;
  log::Info("stunnel: PSK filled", {{"file", files.Path(NodeFile::kPSK)}});
  return common::Error();
}

common::Error StunnelFillConfig(const NodeFiles& files, const model::Node& node) {
  auto res = UpdateConfig(node, files, NodeFile::kStunnelConf, "stunnel");
  if (res.err()) return res.err();
  log::Info(res.value() ? "stunnel: Config updated" : "stunnel: Config up to date");
  return common::Error();
}

common::Error StunnelSetup(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written) {
  if (auto err = StunnelFillConfig(files, node)) {
    log::Error("stunnel: Config filling failed", {{"error", err}});
    return err;
  }
  const std::string path = files.Path(NodeFile::kPSK);
  auto exists = files.Exists(NodeFile::kPSK);
  if (exists.err()) {
    log::Error("stunnel: PSK error", {{"path", path}, {"error", exists.err()}});
    return exists.err();
  }
  if (!exists.value()) return StunnelFillPSK(files, node, psk_written);
  // Without a UUID or a token (their files unreadable at start) there is no line to hold the file
  // to, and the one there may still be the tunnel's.
  if (node.UUID.empty() || node.Token.empty()) {
    log::Info("stunnel: PSK already exist");
    return common::Error();
  }
  auto line = PSKLine(node);
  if (line.err()) return line.err();
  // A file that is not the line of this identity (a purged and reinstalled device, a link, a
  // damaged file) is written anew.
  bool denied = false;
  const auto held = ReadPSK(files, denied);
  if (!HoldsLine(path, line.value(), held, denied, psk_written))
    return StunnelFillPSK(files, node, psk_written);
  log::Info("stunnel: PSK already exist");
  if (Wide(path)) return WritePSK(files, line.value(), psk_written);
  return common::Error();
}

common::Error StunnelKeepPSK(const NodeFiles& files, const model::Node& node, PSKWritten& psk_written,
                             bool create) {
  if (node.UUID.empty() || node.Token.empty()) return common::Error();
  const std::string path = files.Path(NodeFile::kPSK);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      common::Error err = common::ErrnoError("stat " + path, errno);
      log::Error("stunnel: PSK error", {{"path", path}, {"error", err}});
      return err;
    }
    return create ? StunnelFillPSK(files, node, psk_written) : common::Error();
  }
  auto line = PSKLine(node);
  if (line.err()) return line.err();
  bool denied = false;
  const auto held = ReadPSK(files, denied);
  if (HoldsLine(path, line.value(), held, denied, psk_written)) {
    log::Debug("stunnel: PSK follows the node", {{"file", path}});
    return Wide(path) ? WritePSK(files, line.value(), psk_written) : common::Error();
  }
  const std::string was = Mismatch(held, node);
  if (auto err = WritePSK(files, line.value(), psk_written)) return err;
  log::Info("stunnel: PSK rewritten", {{"file", path}, {"was", was}});
  return common::Error();
}

}  // namespace agent
