#pragma once
// File descriptors, whole-file reads and atomic file replacement.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common {

// Owns one file descriptor; closes it on destruction unless Close() already did.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(ScopedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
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

enum class Links { kFollow, kRefuse };

// The whole content of a regular file. Anything else (a directory, a pipe, a device; a symbolic
// link with Links::kRefuse) is an error, so that nothing can block or flood the reader.
Result<std::string> ReadFile(const std::string& path, Links links = Links::kFollow);

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The calls a commit's safety rests on, in the order that matters: the new data is synced before
// the rename makes it the target's, and the directory after it, so that a power cut leaves the
// old content or the new one, never an empty or partial file. A test hands its own to watch them.
struct CommitCalls {
  int (*sync)(int fd) = ::fsync;
  int (*rename)(const char* from, const char* to) = ::rename;
};

// A temporary file of PendingFile left unchanged this long is a killed writer's, and goes.
inline constexpr std::chrono::seconds kLeftoverAge{60};

// A new file written beside its target under a fresh name, which takes the target's place only
// on Commit. Dropped uncommitted, it removes its temporary file. Whatever happens, the target
// holds its old content or the new one, never a part.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file in path's directory with O_CREAT|O_EXCL|O_NOFOLLOW and `mode`
  // less the umask. Leftovers of writers killed earlier for the same target (older than
  // kLeftoverAge) are removed first.
  static Result<PendingFile> Create(const std::string& path, mode_t mode);
  Error Write(std::string_view bytes);
  // fchown / fchmod on the open file (exact bits, the umask plays no part).
  Error SetOwner(FileOwner owner);
  Error SetMode(mode_t mode);
  // fsync, close, rename over the target (a link there is replaced, never followed), then fsync
  // the directory. On failure the temporary file is gone and the target untouched.
  Error Commit(const CommitCalls& calls = CommitCalls());

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  void Discard();
  ScopedFd fd_;
  std::string target_, temp_;
};

// Replaces path by bytes atomically: PendingFile::Create(path, mode), SetOwner when owner is
// given, Write, Commit.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                  std::optional<FileOwner> owner = std::nullopt, const CommitCalls& calls = CommitCalls());

// fsync of a directory, so that a rename in it is on disk.
Error SyncDirectory(const std::string& dir);

// The directory part of a path ("." for a bare name, "/" for a name at the root).
std::string DirName(const std::string& path);

}  // namespace common
