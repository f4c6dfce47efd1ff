#pragma once
// Temporary directories, whole-file reads and forked children for the file, state and identity
// tests.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole file, or "<missing>" when it cannot be read.
std::string ReadAll(const std::string& path);
// Creates or replaces a file with exactly these bytes.
void WriteAll(const std::string& path, const std::string& bytes, mode_t mode = 0644);
// Permission bits (07777) of a path, following links; -1 when it cannot be examined.
int ModeOf(const std::string& path);
ino_t InodeOf(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);

// While it lives, every write of this process past `bytes` of a file fails (EFBIG, the signal
// ignored), as writes fail on a full disk. Puts the old limit and disposition back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  struct sigaction old_action_ {};
  bool ok_ = false;
};

// Runs fn in a forked child and returns its exit status (fn's return value), or 128 + signal.
int RunInChild(const std::function<int()>& fn);
// Inside a child: private mount namespace with a tmpfs of `options` (e.g. "size=64k") mounted
// on dir. Returns false when that cannot be arranged.
bool MountPrivateTmpfs(const std::string& dir, const std::string& options, unsigned long flags = 0);

}  // namespace testsupport
