#include "agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "system/files.h"
#include "log/log.h"
#include "model/json.h"

namespace agent {

namespace {

constexpr char kStateFile[] = "state.json";
// Written in full and synced before it replaces the state file, so that a crash or a full disk
// leaves the previous state or the new one, never an empty or torn file.
constexpr char kStateTemp[] = ".state.json.tmp";

common::Error SyncDirectory(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return common::ErrnoError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return common::ErrnoError("sync " + dir, errno);
  return common::Error();
}

// Creates tmp afresh (owner-only, never through a stale file or link), writes and syncs it.
common::Error WriteTemp(const std::string& tmp, const std::string& data) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return common::ErrnoError("remove " + tmp, errno);
  ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return common::ErrnoError("open " + tmp, errno);
  if (const int e = WriteAll(fd.get(), data.data(), data.size())) return common::ErrnoError("write " + tmp, e);
  if (::fsync(fd.get()) != 0) return common::ErrnoError("sync " + tmp, errno);
  if (const int e = fd.Close()) return common::ErrnoError("close " + tmp, e);
  return common::Error();
}

common::Error ReplaceStateFile(const std::string& dir, const std::string& data) {
  const std::string tmp = JoinPath(dir, kStateTemp);
  const std::string path = JoinPath(dir, kStateFile);
  common::Error err = WriteTemp(tmp, data);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = common::ErrnoError("rename " + tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return SyncDirectory(dir.empty() ? "/" : dir);
}

// The whole file as it is; false when it cannot be read or is not a regular file (a pipe or a
// device in its place must not block or flood the agent).
bool ReadWhole(const std::string& path, std::string& out) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ReadAll(fd.get(), out) == 0;
}

}  // namespace

void StateDump(const ConfigAgent& cfg, const model::Node& node) {
  auto encoded = model::EncodeIndented(node);
  if (encoded.err) {
    log::Error("Can't dump state", {{"error", encoded.err}});
    return;
  }
  if (auto err = ReplaceStateFile(cfg.Paths.Data, encoded.value)) {
    log::Error("Can't dump state", {{"error", err}});
    return;
  }
  log::Debug("State dumped");
}

void StateLoad(const ConfigAgent& cfg, model::Node& node) {
  const std::string path = JoinPath(cfg.Paths.Data, kStateFile);
  auto exists = CheckFileExist(path);
  if (exists.err || !exists.value) return;
  std::string content;
  if (!ReadWhole(path, content)) return;
  // Malformed JSON fills nothing; a wrong-kind value skips only its own field.
  (void)model::DecodeNode(content, node);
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
