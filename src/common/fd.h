#pragma once
// The file descriptor owner and whole reads and writes on a descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace common {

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

}  // namespace common
