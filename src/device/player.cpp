#include "device/player.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/constants.h"
#include "device/templates.h"
#include "log/log.h"
#include "system/services.h"

namespace agent {
namespace {

// mkdir -p: every missing element is made 0755 (root-run programs read what is in it); an existing directory
// is accepted, anything else in the way is a failure.
common::Error MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0755) == 0) {
      // Whatever the umask: never wider, never narrower.
      if (::chmod(part.c_str(), 0755) != 0) return common::ErrnoError("chmod " + part, errno);
      continue;
    }
    const int saved = errno;
    struct stat st {};
    if (saved == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return common::ErrnoError("mkdir " + part, saved == EEXIST ? ENOTDIR : saved);
  }
  return common::Error();
}

}  // namespace

common::Error PlayerConfigFill(const NodeFiles& files, const Constants& fixed, const model::Node& node,
                               const common::Stop* stop) {
  if (auto err = MakeDirs(files.Dir(Place::kPlayer))) return err;
  auto res = UpdateConfig(node, files, NodeFile::kPlayerConf, "vistrel");
  if (res.err()) return res.err();
  if (!res.value()) {
    log::Info("vistrel: Config up to date");
    return common::Error();
  }
  log::Info("vistrel: Config updated");
  if (auto err = ServiceRestart(fixed, fixed.player_service, stop)) {
    if (err.stopped()) {
      log::Info("vistrel: Service restart cut short by the stop");
      return err;
    }
    log::Error("vistrel: Service restarting failed", {{"error", err}});
    return err;
  }
  log::Info("vistrel: Service restarted");
  return common::Error();
}

}  // namespace agent
