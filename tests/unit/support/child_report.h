#pragma once
// A forked child telling its parent that something has happened, through a pipe, so that the
// parent waits for the event itself however slow the machine or the emulator is. Header-only:
// the thread tests link no support sources.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testsupport {

class ChildReport {
 public:
  ChildReport() {
    if (::pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
  }
  ~ChildReport() {
    for (int fd : fd_)
      if (fd >= 0) ::close(fd);
  }
  ChildReport(const ChildReport&) = delete;
  ChildReport& operator=(const ChildReport&) = delete;

  // In the child: the event has happened.
  void Tell() const {
    const char byte = 1;
    (void)!::write(fd_[1], &byte, 1);
  }

  // In the parent, after the fork: true once the child has told; false when the child ended
  // (or closed the pipe) first, or after `limit`, which only a hung child reaches.
  bool Await(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    if (fd_[1] >= 0) {
      ::close(fd_[1]);  // the child's end alone keeps the pipe open
      fd_[1] = -1;
    }
    if (fd_[0] < 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char byte = 0;
      const ssize_t n = ::read(fd_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }

 private:
  int fd_[2] = {-1, -1};
};

}  // namespace testsupport
