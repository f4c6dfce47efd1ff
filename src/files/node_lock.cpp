#include "files/node_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace agent {
namespace {

// O_NONBLOCK: a pipe planted in the file's place must not hold the open.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

pid_t ParsePid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > INT32_MAX) return 0;
  return static_cast<pid_t>(v);
}

// The kernel's own record of the lock: "N: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<inode> ...",
// device numbers in hexadecimal. Right even when the holder could not write its pid.
pid_t HolderFromKernel(const struct stat& st) {
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  char line[256];
  pid_t found = 0;
  while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    std::istringstream in(line);
    std::string id, type, mode, access, pid, where;
    in >> id >> type;
    if (type == "->") continue;  // a waiter, not the holder
    in >> mode >> access >> pid >> where;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (type != "FLOCK" || std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (ino == st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev)) found = ParsePid(pid);
  }
  std::fclose(f);
  return found;
}

// The pid the holder wrote, waiting a moment for a holder that has only just taken the lock.
pid_t HolderFromFile(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n > 0) return ParsePid(std::string_view(buf, static_cast<size_t>(n)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The holder of a lock found busy: the kernel's record, else what the holder wrote.
pid_t Holder(int fd, const struct stat& st) {
  const pid_t holder = HolderFromKernel(st);
  return holder != 0 ? holder : HolderFromFile(fd);
}

}  // namespace

LockAttempt NodeLock::Look(const std::string& path) {
  LockAttempt out;
  common::ScopedFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!fd.valid()) {
    // Nobody holds a file that is not there.
    if (errno == ENOENT)
      out.outcome = LockAttempt::Outcome::kHeld;
    else
      out.err = common::ErrnoError("open " + path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.err = common::ErrnoError("stat " + path, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = common::Error("lock " + path + ": not a regular file");
    return out;
  }
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      out.outcome = LockAttempt::Outcome::kBusy;
      out.holder = Holder(fd.get(), st);
      return out;
    }
    out.err = common::ErrnoError("flock " + path, errno);
    return out;
  }
  // Free; closing the descriptor gives the shared lock back at once.
  out.outcome = LockAttempt::Outcome::kHeld;
  return out;
}

LockAttempt NodeLock::Take(const std::string& path, const std::function<void()>& before_create) {
  LockAttempt out;
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | kOpenFlags);
  if (fd < 0 && errno == ENOENT) {
    if (before_create) before_create();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
  }
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    // flock needs no write access: an existing file on a read-only file system still locks.
    // Without one, the file system's refusal is the reason.
    const int refused = errno;
    fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
    if (fd < 0 && errno == ENOENT) errno = refused;
    writable = false;
  }
  if (fd < 0) {
    out.err = common::ErrnoError("open " + path, errno);
    return out;
  }
  common::ScopedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = common::ErrnoError("stat " + path, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = common::Error("lock " + path + ": not a regular file");
    return out;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      out.outcome = LockAttempt::Outcome::kBusy;
      out.holder = Holder(fd, st);
      return out;
    }
    out.err = common::ErrnoError("flock " + path, errno);
    return out;
  }
  if (writable) {
    // Only for reports to whoever finds the lock taken: a failure here changes nothing else.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
      const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
      (void)written;
    }
  }
  fd_ = std::move(owned);
  path_ = path;
  out.outcome = LockAttempt::Outcome::kHeld;
  return out;
}

}  // namespace agent
