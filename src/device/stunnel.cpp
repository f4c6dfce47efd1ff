#include "device/stunnel.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/config.h"
#include "system/files.h"
#include "log/log.h"
#include "device/templates.h"

namespace agent {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

common::Result<std::array<uint8_t, 32>> Sha256(const std::string& data) {
  common::Result<std::array<uint8_t, 32>> res;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), res.value.data(), &len) != 1 || len != res.value.size()) {
    res.value = {};
    res.err = common::Error("sha256: digest failed");
  }
  return res;
}

// One write of the whole line. A failed or short write must not leave a key file behind: setup
// never rewrites an existing one, so the tunnel would stay without a usable key.
common::Error WriteKeyLine(int fd, const std::string& path, const std::string& line) {
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) return common::Error();
  common::Error err = n < 0 ? common::ErrnoError("write " + path, errno) : common::Error("write " + path + ": short write");
  ::unlink(path.c_str());
  log::Error("stunnel: PSK writing failed", {{"file", path}, {"error", err}});
  return err;
}

common::Error ChownRetrying(const std::string& path, const UidGid& ids) {
  while (::chown(path.c_str(), static_cast<uid_t>(ids.uid), static_cast<gid_t>(ids.gid)) != 0) {
    if (errno != EINTR) return common::ErrnoError("chown " + path, errno);
  }
  return common::Error();
}

}  // namespace

common::Error StunnelFillPSK(const ConfigAgent& Config, const model::Node& NodeState) {
  auto digest = Sha256(NodeState.Token);
  if (digest.err) {
    log::Error("stunnel: Token hashing failed", {{"error", digest.err}});
    return digest.err;
  }
  const std::string path = JoinPath(Config.Paths.Stunnel, "psk.txt");
  ScopedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    common::Error err = common::ErrnoError("open " + path, errno);
    log::Error("stunnel: File openning failed", {{"file", path}, {"error", err}});
    return err;
  }
  if (auto err = WriteKeyLine(file.get(), path, NodeState.UUID + ":" + HexDigest(digest.value) + "\n")) return err;

  auto ids = GidUidByName("stunnel4");
  if (ids.err) {
    log::Error("stunnel: Getting user data failed", {{"file", path}, {"error", ids.err}});
    return ids.err;
  }
  if (auto err = ChownRetrying(path, ids.value)) {
    log::Error("stunnel: Chown failed", {{"file", path}, {"error", err}});
    return err;
  }
  log::Info("stunnel: PSK filled", {{"file", path}});
  return common::Error();
}

common::Error StunnelFillConfig(const ConfigAgent& Config, const model::Node& NodeState) {
  auto res = UpdateConfig(NodeState, JoinPath(Config.Paths.Stunnel, "stunnel.conf"), "stunnel");
  if (res.err) return res.err;
  log::Info(res.value ? "stunnel: Config updated" : "stunnel: Config up to date");
  return common::Error();
}

common::Error StunnelSetup(const ConfigAgent& Config, const model::Node& NodeState) {
  if (auto err = StunnelFillConfig(Config, NodeState)) {
    log::Error("stunnel: Config filling failed", {{"error", err}});
    return err;
  }
  const std::string path = JoinPath(Config.Paths.Stunnel, "psk.txt");
  auto exists = CheckFileExist(path);
  if (exists.err) {
    log::Error("stunnel: PSK error", {{"path", path}, {"error", exists.err}});
    return exists.err;
  }
  if (exists.value) {
    log::Info("stunnel: PSK already exist");
    return common::Error();
  }
  return StunnelFillPSK(Config, NodeState);
}

}  // namespace agent
