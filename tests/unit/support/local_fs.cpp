/*
 * Handles files, limits and mounts for tests through direct system calls. Creating a directory and
 * WriteAll throw on failure, while the functions that examine files return a marker value a test
 * can compare. The size limit acts on the whole process and the mount on a namespace the caller
 * enters, so both fit a function given to RunInChild, whose exit takes them away.
 */
#include "support/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/vellamor-local-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// FTW_DEPTH visits contents before their directory, which remove needs because it takes only empty
// directories. FTW_PHYS keeps the walk from following symbolic links, so a link goes but its
// target stays.
TempDir::~TempDir() { ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes, mode_t mode) {
  // The mode counts only when the file is created, and the umask trims it; an existing file keeps
  // its mode and inode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write " + path);
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::getrlimit(RLIMIT_FSIZE, &old_) != 0 || ::sigaction(SIGXFSZ, &ignore, &old_action_) != 0) return;
  struct rlimit lower = old_;
  lower.rlim_cur = bytes;  // the soft limit only, so that it can be raised again
  ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  (void)::setrlimit(RLIMIT_FSIZE, &old_);
  (void)::sigaction(SIGXFSZ, &old_action_, nullptr);
}

int RunInChild(const std::function<int()>& fn) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Reported when fn throws; the exception must not unwind into the parent's code, which the
    // child also has on its stack.
    int code = 99;
    try {
      code = fn();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool MountPrivateTmpfs(const std::string& dir, const std::string& options, unsigned long flags) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Must come before the mount: under shared propagation the tmpfs would also appear in the
  // parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace testsupport

namespace testsupport {

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    // The 64-bit call: the tests link cpp-httplib and so keep 32-bit file types on armhf, where
    // readdir gives up on a large inode number.
    while (const struct dirent64* e = ::readdir64(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
