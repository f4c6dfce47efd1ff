#pragma once
// Small file and account helpers.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"

namespace agent {

// stat(2) following links: true when it exists; ENOENT is false without error.
common::Result<bool> CheckFileExist(const std::string& path);
// Whether Config.Paths.Settings + "/" + flag exists; logs ERROR "Flag error" on other failures.
common::Result<bool> CheckFlag(const std::string& flag);
// Writes s and one line feed in one write; a created file gets `mode` less the umask.
common::Error WriteStringTo(const std::string& s, const std::string& path, mode_t mode = 0644);
// Whole file, trimmed with RemoveWhitespaces.
common::Result<std::string> ReadStringFile(const std::string& path);
// Makes dst hold what src holds: a hard link when possible, else an in-place copy with fsync.
common::Error CopyFile(const std::string& src, const std::string& dst);

struct UidGid {
  int64_t uid = 0;
  int64_t gid = 0;
};
// Looks an account up; logs its failures at ERROR.
common::Result<UidGid> GidUidByName(const std::string& username);

// Type-and-permission text such as "drwxr-xr-x" or "Dcrw-rw-rw-".
std::string FileModeText(mode_t mode);

// Owns one file descriptor; closes it on destruction unless Close() already did.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { if (fd_ >= 0) ::close(fd_); }
  ScopedFd(ScopedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) { if (fd_ >= 0) ::close(fd_); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; 0 on success, else the errno of close(2). Never retried: Linux frees the fd anyway.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all of data, retrying short writes and EINTR; 0 or the errno of the failure.
int WriteAll(int fd, const char* data, size_t len);
// Appends everything readable from fd to out, retrying EINTR; 0 at end of file, else the errno
// of the failed read (out keeps what came before it).
int ReadAll(int fd, std::string& out);

// dir + "/" + name, no other normalisation.
inline std::string JoinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace agent
