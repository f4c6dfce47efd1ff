/*
 * Reads regular files whole and replaces files atomically through a temporary file in the same
 * directory. ReplaceFile runs the sequence: Create opens the temporary file, SetOwner and Write
 * prepare it, and Commit moves it over the target. A step that fails early just returns, and
 * PendingFile's destructor cleans up. The state to watch is temp_: while it is non-empty it names
 * a file that Discard will unlink, so it has to be emptied as soon as the rename succeeds.
 */
#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "common/hex.h"
#include "common/random.h"

namespace common {
namespace {

constexpr std::string_view kTempTag = ".new.";
// RandomHex makes this many digits from half as many bytes, so it must stay even; IsTempOf expects
// exactly this length.
constexpr size_t kTempHexLength = 12;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." + name + ".new." then hex: hidden, and never the name of anything the agent keeps.
std::string TempPrefix(const std::string& target) { return "." + BaseOf(target) + std::string(kTempTag); }

// Matches the exact length and lower-case digits that RandomHex produces, so for target "a.conf"
// only ".a.conf.new." plus 12 hex digits qualifies for removal.
bool IsTempOf(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kTempHexLength || entry.substr(0, prefix.size()) != prefix)
    return false;
  for (char c : entry.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Last changed at least kLeftoverAge ago. A time in the future (the clock set back) is not old.
bool OldEnough(const struct stat& st, const struct timespec& now) {
  // The nanosecond part may be negative and still adds up: now 100.2 s against a change at 40.9 s
  // gives 60 s - 0.7 s = 59.3 s, not yet old.
  const auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  return age >= kLeftoverAge;
}

// A writer killed between create and rename leaves its temporary file; the next one for the
// same target clears them. Another writer for the same target may be under way (a tool, a second
// process), so only files nobody has written to for a while go; a live writer's keeps changing.
void RemoveLeftovers(const std::string& dir, const std::string& prefix) {
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  // Cleanup is optional: if the directory can't be opened or the clock can't be read, nothing is
  // removed and Create carries on.
  if (!d) return;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (!IsTempOf(e->d_name, prefix)) continue;
    struct stat st {};
    // Looked up relative to the open directory and without following links, so a link is judged by
    // its own age and not its target's.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !OldEnough(st, now))
      continue;
    (void)::unlinkat(::dirfd(d.get()), e->d_name, 0);  // best effort
  }
}

std::string RandomHex() {
  uint8_t b[kTempHexLength / 2];
  if (RandomBytes(b, sizeof b)) {
    // No random source: a name from the pid and clock still differs between tries.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Six bytes are taken, lowest first: the clock values fill the first four and the low 16 bits
    // of the pid the last two.
    const unsigned long long v = (static_cast<unsigned long long>(::getpid()) << 32) ^ ts.tv_nsec ^ ts.tv_sec;
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return HexBytes(b);
}

// The sync call is a parameter so that Commit can pass on the one from its CommitCalls.
Error SyncDirectoryWith(const std::string& dir, int (*sync)(int)) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + dir, errno);
  if (sync(fd.get()) != 0) return ErrnoError("sync " + dir, errno);
  return Error();
}

}  // namespace

int WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves past what was taken, and the loop offers the rest again.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int ReadAll(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path, Links links) {
  // O_NONBLOCK keeps open from waiting on a pipe that has no writer, before the type check below
  // can refuse it. O_NOFOLLOW concerns only the last part of the path.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  ScopedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return ErrnoError("open " + path, errno);
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file tested is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  std::string out;
  if (const int e = ReadAll(fd.get(), out)) return ErrnoError("read " + path, e);
  return out;
}

std::string DirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error SyncDirectory(const std::string& dir) { return SyncDirectoryWith(dir, ::fsync); }

PendingFile::~PendingFile() { Discard(); }

// temp_ is exchanged for an empty string because a plain move leaves the source unspecified; a
// name left there would make the source's destructor unlink the file this object now owns.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : fd_(std::move(o.fd_)), target_(std::move(o.target_)), temp_(std::exchange(o.temp_, std::string())) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    // Drops this object's own uncommitted file first, or its name would be lost and the file left
    // behind.
    Discard();
    fd_ = std::move(o.fd_);
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, std::string());
  }
  return *this;
}

// May be called repeatedly: a closed descriptor and an empty temp_ make it do nothing. After a
// successful rename temp_ is empty, so the new target is not touched.
void PendingFile::Discard() {
  fd_.Close();
  if (!temp_.empty()) (void)::unlink(temp_.c_str());  // nothing more to do if it is already gone
  temp_.clear();
}

Result<PendingFile> PendingFile::Create(const std::string& path, mode_t mode) {
  // Only a file or a link takes a new file's place: a device or a pipe there is refused.
  struct stat st {};
  // A failed lstat, as when the target does not exist yet, is no obstacle here; a directory that
  // can't be used shows up at the open below.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return Error("replace " + path + ": not a regular file");
  const std::string dir = DirName(path);
  const std::string prefix = TempPrefix(path);
  RemoveLeftovers(dir, prefix);
  // The root is special-cased to give "/.name.new." and not "//.name.new.".
  const std::string stem = (dir == "/" ? "" : dir) + "/" + prefix;
  for (int attempt = 0;; ++attempt) {
    std::string temp = stem + RandomHex();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      PendingFile file;
      file.fd_ = ScopedFd(fd);
      file.target_ = path;
      file.temp_ = std::move(temp);
      return file;
    }
    // O_EXCL fails with EEXIST when the name is taken, and only that is worth another random name.
    // Attempts 0 to 16 make 17 tries at most.
    if (errno != EEXIST || attempt >= 16) return ErrnoError("open " + temp, errno);
  }
}

Error PendingFile::Write(std::string_view bytes) {
  if (!fd_.valid()) return Error("write " + temp_ + ": file not open");
  if (const int e = WriteAll(fd_.get(), bytes.data(), bytes.size())) return ErrnoError("write " + temp_, e);
  return Error();
}

Error PendingFile::SetOwner(FileOwner owner) {
  if (!fd_.valid()) return Error("chown " + temp_ + ": file not open");
  while (::fchown(fd_.get(), owner.uid, owner.gid) != 0) {
    if (errno != EINTR) return ErrnoError("chown " + temp_, errno);
  }
  return Error();
}

Error PendingFile::SetMode(mode_t mode) {
  if (!fd_.valid()) return Error("chmod " + temp_ + ": file not open");
  if (::fchmod(fd_.get(), mode & 07777) != 0) return ErrnoError("chmod " + temp_, errno);
  return Error();
}

Error PendingFile::Commit(const CommitCalls& calls) {
  if (!fd_.valid()) return Error("commit " + target_ + ": file not open");
  Error err;
  if (calls.sync(fd_.get()) != 0) err = ErrnoError("sync " + temp_, errno);
  // Closes even when the sync failed, but keeps the first error. A failed close also stops the
  // rename, since it can report data that was not written.
  if (const int e = fd_.Close(); e != 0 && !err) err = ErrnoError("close " + temp_, e);
  if (!err && calls.rename(temp_.c_str(), target_.c_str()) != 0) err = ErrnoError("rename " + temp_, errno);
  if (err) {
    Discard();
    return err;
  }
  // The temporary name no longer exists after the rename, so Discard must not try it. An error
  // from the directory sync below therefore comes with the new content already in place.
  temp_.clear();
  return SyncDirectoryWith(DirName(target_), calls.sync);
}

Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                  std::optional<FileOwner> owner, const CommitCalls& calls) {
  auto pending = PendingFile::Create(path, mode);
  if (!pending.ok()) return pending.err();
  // Ownership changes while the file is still empty, so the content is never stored under the
  // creating user when another owner was asked for.
  if (owner) {
    if (auto err = pending.value().SetOwner(*owner)) return err;
  }
  if (auto err = pending.value().Write(bytes)) return err;
  return pending.value().Commit(calls);
}

}  // namespace common
