/*
 * Turns a NodeFile into a path through the table and dirs_, and reads, replaces and lists the file
 * there. Writes that make a file the agent's note it on the created-files list first; Rewrite and
 * KeepPrivate leave the list alone. Take tries the lock on a separate object and carries over only
 * what the outcome allows, and Follow does the same for a reload. A program's output goes from
 * ForProgram through the program's run to ProgramOutput::Install, and ClearProgramLeftovers
 * removes the scratch directories that outlived their run.
 */
#include "files/node_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/strings.h"
#include "files/created_files.h"
#include "files/older_release.h"
#include "files/rendered.h"
#include "log/log.h"
#include "system/files.h"

namespace agent {
namespace {

// A program's directory beside a file is named after it: ".", the file's name, "." and six
// letters or digits (mkdtemp).
constexpr size_t kScratchSuffixLength = 6;

// Shared by ForProgram, which makes the directories, and ClearProgramLeftovers, which finds them
// again: both must see the same name.
std::string ScratchPrefix(NodeFile file) { return "." + NameOf(file) + "."; }

// The exact length keeps other dot files out: for the prefix ".a.png." the name ".a.png.x1Y2z3"
// matches, ".a.png.tmp" does not.
bool IsScratchName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kScratchSuffixLength || name.substr(0, prefix.size()) != prefix)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Empties one scratch directory (its files only, nothing is followed) and removes it; whatever
// else is in it keeps it.
void RemoveScratch(int dir_fd, const char* name) {
  // The files are then removed relative to this descriptor, so renaming the directory meanwhile
  // cannot turn the deletes elsewhere.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirClose> d(::fdopendir(fd));
  // fdopendir takes the descriptor over only when it succeeds; after a failure it is still ours to
  // close.
  if (!d) {
    ::close(fd);
    return;
  }
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      (void)::unlinkat(fd, e->d_name, 0);  // a directory inside stays, and so does this one
  }
  // Closes fd as well, so it has to come after the last unlinkat through it.
  d.reset();
  (void)::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// The whole of a regular file, up to `max` bytes; O_NONBLOCK: a pipe planted in its place must
// not hold the open.
common::Result<std::string> ReadRegular(const std::string& path, common::Links links, bool* denied,
                                        size_t max) {
  // Reset first, so that it is true only for a refused open and not for a later failure.
  if (denied != nullptr) *denied = false;
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == common::Links::kRefuse ? O_NOFOLLOW : 0);
  common::ScopedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    // Saved before the strings below are built, as that may change errno.
    const int e = errno;
    if (denied != nullptr) *denied = e == EACCES || e == EPERM;
    return common::ErrnoError("open " + path, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return common::Error("read " + path + ": not a regular file");
  const common::Error too_big("read " + path + ": larger than " + std::to_string(max) + " bytes");
  if (static_cast<uint64_t>(st.st_size) > max) return too_big;
  std::string out;
  char buf[8192];
  for (;;) {
    // Asks for at most one byte past max. With max 100 and 100 bytes read it asks for 1: getting
    // it means the file is too large, getting none means it ends there. The count is never 0, so a
    // read of 0 is the true end of the file.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoError("read " + path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // The file grew since it was looked at.
    if (out.size() > max) return too_big;
  }
}

}  // namespace

NodeDirs NodeDirs::Of(const ConfigAgent& cfg, const Constants& fixed) {
  return {cfg.Paths.Data, cfg.Paths.WG, cfg.Paths.Stunnel, fixed.player_dir, cfg.Paths.Settings};
}

const std::string& NodeDirs::Of(Place place) const {
  switch (place) {
    case Place::kData:
      return data;
    case Place::kWG:
      return wg;
    case Place::kStunnel:
      return stunnel;
    case Place::kPlayer:
      return player;
  }
  // Reached only by a value outside the enum.
  return data;
}

// ---------------------------------------------------------------------------- ProgramOutput

ProgramOutput::~ProgramOutput() { Remove(); }

// exchange leaves dir_ empty for certain, which a plain move does not promise; the moved-from
// object's destructor then removes nothing.
ProgramOutput::ProgramOutput(ProgramOutput&& o) noexcept
    : dir_(std::exchange(o.dir_, std::string())),
      made_(std::exchange(o.made_, std::string())),
      target_(std::move(o.target_)),
      mode_(o.mode_) {}

ProgramOutput& ProgramOutput::operator=(ProgramOutput&& o) noexcept {
  if (this != &o) {
    // The directory held so far goes first, as its path is about to be overwritten and nothing
    // else would remove it.
    Remove();
    dir_ = std::exchange(o.dir_, std::string());
    made_ = std::exchange(o.made_, std::string());
    target_ = std::move(o.target_);
    mode_ = o.mode_;
  }
  return *this;
}

void ProgramOutput::Remove() {
  // An empty dir_ marks an object that owns nothing: default-made, moved from or already removed.
  if (dir_.empty()) return;
  (void)::unlink(made_.c_str());  // gone after Install
  (void)::rmdir(dir_.c_str());
  dir_.clear();
}

// Checks, mode and sync go through one descriptor, so they concern the same file. The scratch
// directory lies beside the target, which lets rename replace it in one step. On an error before
// the rename the old target stays as it was.
common::Error ProgramOutput::Install(const std::string& made_nothing) {
  common::ScopedFd fd(::open(made_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return common::ErrnoError("open " + made_, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError("stat " + made_, errno);
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return common::Error(made_nothing + " in " + made_);
  // fchmod sets the table's mode exactly, whatever mode the program chose and whatever the umask
  // is.
  if (::fchmod(fd.get(), mode_) != 0) return common::ErrnoError("chmod " + made_, errno);
  // Before the rename: otherwise a power loss could leave the new name on a file whose content
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return common::ErrnoError("sync " + made_, errno);
  if (::rename(made_.c_str(), target_.c_str()) != 0) return common::ErrnoError("rename " + made_, errno);
  // Makes the rename itself durable. An error from here comes when the new file is already in
  // place.
  return common::SyncDirectory(common::DirName(target_));
}

// ---------------------------------------------------------------------------- NodeFiles

NodeFiles::NodeFiles(const ConfigAgent& cfg, const Constants& fixed) : dirs_(NodeDirs::Of(cfg, fixed)) {}

std::string NodeFiles::LockPath(const ConfigAgent& cfg) {
  return JoinPath(cfg.Paths.Data, NameOf(NodeFile::kLock));
}

LockAttempt NodeFiles::Look(const ConfigAgent& cfg) { return NodeLock::Look(LockPath(cfg)); }

LockAttempt NodeFiles::Take(const ConfigAgent& cfg, const Constants& fixed) {
  NodeFiles next(cfg, fixed);
  // Runs only when there is no lock file yet, just before it is made. BeginListOnOlderNode goes
  // first because List would itself start a list.
  LockAttempt got = next.lock_.Take(next.Path(NodeFile::kLock), [&next] {
    BeginListOnOlderNode(next);
    next.List(NodeFile::kLock);
  });
  // Busy: next is dropped and this object keeps its directories and its lock.
  if (got.outcome == LockAttempt::Outcome::kBusy) return got;
  dirs_ = std::move(next.dirs_);
  if (got.outcome == LockAttempt::Outcome::kHeld) {
    lock_ = std::move(next.lock_);
    // Works on this object, so dirs_ and lock_ must already be the new ones.
    MendListOfOlderRelease(*this);
  }
  return got;
}

NodeFiles::Followed NodeFiles::Follow(const ConfigAgent& next, const Constants& fixed) {
  Followed out;
  // The same lock file must not be taken again: flock belongs to the open file, so a second open,
  // even in this process, would find it busy. Only the other directories can have changed here.
  if (lock_.held() && lock_.path() == LockPath(next)) {
    dirs_ = NodeDirs::Of(next, fixed);
    out.attempt.outcome = LockAttempt::Outcome::kHeld;
    return out;
  }
  NodeFiles moved;
  out.attempt = moved.Take(next, fixed);
  switch (out.attempt.outcome) {
    case LockAttempt::Outcome::kHeld:
      out.moved = true;
      // Read before the assignment below replaces lock_.
      out.from = lock_.path();
      // The new lock is held before the old one goes.
      *this = std::move(moved);
      break;
    case LockAttempt::Outcome::kBusy:
      break;
    case LockAttempt::Outcome::kFailed:
      // The directories are followed although no lock could be taken there.
      dirs_ = std::move(moved.dirs_);
      break;
  }
  return out;
}

std::string NodeFiles::Path(NodeFile file) const {
  const FileEntry& entry = EntryOf(file);
  return JoinPath(dirs_.Of(entry.place), entry.name);
}

common::Result<bool> NodeFiles::Exists(NodeFile file) const { return CheckFileExist(Path(file)); }

common::Result<std::string> NodeFiles::Read(NodeFile file, common::Links links, bool* denied) const {
  return ReadRegular(Path(file), links, denied, kNodeFileMaxBytes);
}

// Reads only size bytes, so it needs no upper bound on the file. The buffer is cut to what came:
// size 8 on a file of 3 bytes gives 3.
common::Result<std::string> NodeFiles::Head(NodeFile file, size_t size) const {
  const std::string path = Path(file);
  common::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return common::ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return common::Error("read " + path + ": not a regular file");
  std::string out(size, '\0');
  const ssize_t n = ::pread(fd.get(), out.data(), size, 0);
  if (n < 0) return common::ErrnoError("read " + path, errno);
  out.resize(static_cast<size_t>(n));
  return out;
}

common::Result<std::string> NodeFiles::ReadValue(NodeFile file) const {
  auto res = Read(file);
  if (res.err()) return res.err();
  return common::RemoveWhitespaces(res.value());
}

// Looks in the settings directory for the file's name, not in the directory the file itself lies
// in.
common::Result<bool> NodeFiles::Flag(NodeFile file) const { return CheckFlag(dirs_.settings, NameOf(file)); }

void NodeFiles::List(NodeFile file) const {
  if (auto err = NoteCreated(dirs_.data, Path(file))) TellNotListed(file, err);
}

void NodeFiles::TellNotListed(NodeFile file, const common::Error& err) const {
  log::Warn("Created-files list not updated", {{"file", Path(file)}, {"error", err}});
}

// The list is tried first, but its failure never reaches the caller: the result is that of the
// write alone. With kWithTheFile the warning waits until the write has succeeded.
common::Error NodeFiles::Write(NodeFile file, std::string_view bytes, UnlistedTold told) const {
  const common::Error listed = NoteCreated(dirs_.data, Path(file));
  if (listed && told == UnlistedTold::kAlways) TellNotListed(file, listed);
  common::Error err = Rewrite(file, bytes);
  if (listed && told == UnlistedTold::kWithTheFile && !err) TellNotListed(file, listed);
  return err;
}

common::Error NodeFiles::Rewrite(NodeFile file, std::string_view bytes) const {
  return common::ReplaceFile(Path(file), bytes, EntryOf(file).mode);
}

// The path is listed even when the caller never commits the replacement.
common::Result<common::PendingFile> NodeFiles::Begin(NodeFile file) const {
  List(file);
  return common::PendingFile::Create(Path(file), EntryOf(file).mode);
}

common::Result<bool> NodeFiles::Update(NodeFile file, const std::string& text,
                                       const std::string& config) const {
  return UpdateRenderedFile(Path(file), text, EntryOf(file).secret, config, [this, file] { List(file); });
}

common::Result<ProgramOutput> NodeFiles::ForProgram(NodeFile file) const {
  List(file);
  const std::string& dir = Dir(EntryOf(file).place);
  // For "a.png" this is ".a.png.XXXXXX" in the file's directory; mkdtemp replaces the X's in
  // place, so the string must be writable.
  std::string tmpl = dir + "/" + ScratchPrefix(file) + std::string(kScratchSuffixLength, 'X');
  if (::mkdtemp(tmpl.data()) == nullptr) return common::ErrnoError("mkdtemp " + dir, errno);
  // From here the directory belongs to out, whose destructor removes it if the caller gives up
  // before Install.
  ProgramOutput out;
  out.dir_ = tmpl;
  out.made_ = tmpl + "/" + NameOf(file);
  out.target_ = Path(file);
  out.mode_ = EntryOf(file).mode;
  return out;
}

// A directory still in use has the same kind of name as a leftover, so this must run only while no
// program is writing the file. A directory that cannot be opened has nothing cleared, without an
// error.
void NodeFiles::ClearProgramLeftovers(NodeFile file) const {
  std::unique_ptr<DIR, DirClose> d(::opendir(Dir(EntryOf(file).place).c_str()));
  if (!d) return;
  const std::string prefix = ScratchPrefix(file);
  while (const struct dirent* e = ::readdir(d.get())) {
    if (IsScratchName(e->d_name, prefix)) RemoveScratch(::dirfd(d.get()), e->d_name);
  }
}

void NodeFiles::KeepPrivate(NodeFile file, const std::string& value) const {
  NarrowSecretFile(Path(file), value);
}

common::Result<std::vector<std::string>> NodeFiles::Listed() const { return CreatedFiles(dirs_.data); }

}  // namespace agent
