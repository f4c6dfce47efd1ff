/*
 * Handles small file jobs (existence checks, reading and replacing short texts, linking or copying
 * a file) and turns an account name into its numeric ids. Failures go back to the caller as error
 * values; the flag check and the account lookup log them too, while the rewriting of a secret file
 * only logs. Copying tries a hard link first and falls back to moving the bytes, then syncs and
 * closes the destination before it reports success. Short texts are written with a line feed at
 * the end and trimmed again when read.
 */
#include "system/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <charconv>
#include <vector>

#include "common/strings.h"
#include "log/log.h"

namespace agent {
namespace {

// Last element of a path the way a file's own name is reported: trailing slashes dropped,
// "/" stays "/".
std::string BaseName(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const auto slash = name.rfind('/');
  // "/srv/kiosk/" has become "/srv/kiosk" by now and ends as "kiosk"; the size test keeps a lone
  // "/" from being erased to nothing.
  if (slash != std::string::npos && name.size() > 1) name.erase(0, slash + 1);
  return name;
}

// The mode text in double quotes, escaping what a quoted literal needs.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

common::Error NonRegular(const char* which, const std::string& path, mode_t mode) {
  return common::Error(std::string("CopyFile: non-regular ") + which + " file " + BaseName(path) + " (" +
                       Quote(FileModeText(mode)) + ")");
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one file system, so the device must match too.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies everything readable from in to out.
common::Error CopyContent(int in, int out, const std::string& src, const std::string& dst) {
  std::vector<char> buf(size_t{64} * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::ErrnoError("read " + src, errno);
    }
    if (n == 0) return common::Error();
    // WriteAll hands back an errno value, with zero for success, so the error is built from that
    // and not from errno.
    if (const int e = WriteAll(out, buf.data(), static_cast<size_t>(n)))
      return common::ErrnoError("write " + dst, e);
  }
}

// The in-place copy used when a hard link cannot be made.
common::Error CopyInPlace(const std::string& src, const std::string& dst) {
  ScopedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return common::ErrnoError("open " + src, errno);
  // An existing file is emptied but keeps its inode, owner and mode; 0666 less the umask applies
  // only when the file is created here.
  ScopedFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return common::ErrnoError("open " + dst, errno);
  if (auto err = CopyContent(in.get(), out.get(), src, dst)) return err;
  // The sync error is saved before Close can overwrite errno. The descriptor is closed even when
  // the sync failed, and the sync error is the one reported if both fail.
  const int sync_errno = ::fsync(out.get()) == 0 ? 0 : errno;
  const int close_errno = out.Close();
  in.Close();  // a failure to close the source changes nothing that was written
  if (sync_errno) return common::ErrnoError("sync " + dst, sync_errno);
  if (close_errno) return common::ErrnoError("close " + dst, close_errno);
  return common::Error();
}

// Decimal text to a signed 64-bit integer, the whole text or nothing.
common::Result<int64_t> ParseDecimal(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range)
    return common::Error("strconv.ParseInt: parsing \"" + text + "\": value out of range");
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is refused
  // only by the end test; an empty text fails through ec.
  if (ec != std::errc() || end != text.data() + text.size())
    return common::Error("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  return v;
}

// getpwnam_r with a buffer that grows until the entry fits.
common::Result<struct passwd> LookupUser(const std::string& username, std::vector<char>& buf) {
  // The strings in the returned entry point into buf, so the caller must keep buf alive and
  // unchanged while it uses them.
  struct passwd pw {};
  struct passwd* found = nullptr;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    const int rc = ::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles, from 1024 bytes when the system gives no hint, until it has reached 1
    // MiB; after that ERANGE is returned as an ordinary lookup error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return common::ErrnoError("user: lookup username " + username, rc);
    // A zero return with no entry means that the account does not exist, as opposed to a lookup
    // that failed.
    if (found == nullptr) return common::Error("user: unknown user " + username);
    return pw;
  }
}

}  // namespace

common::Result<bool> CheckFileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A symbolic link whose target is gone also ends here and counts as absent.
  if (errno == ENOENT) return false;
  return common::ErrnoError("stat " + path, errno);
}

common::Result<bool> CheckFlag(const std::string& settings_dir, const std::string& flag) {
  auto res = CheckFileExist(JoinPath(settings_dir, flag));
  if (res.err()) log::Error("Flag error", {{"flag", flag}, {"error", res.err()}});
  return res;
}

common::Error WriteStringTo(const std::string& s, const std::string& path, mode_t mode) {
  return common::ReplaceFile(path, s + "\n", mode);
}

common::Result<std::string> ReadStringFile(const std::string& path) {
  auto res = common::ReadFile(path);
  if (res.err()) return res.err();
  return common::RemoveWhitespaces(res.value());
}

void NarrowSecretFile(const std::string& path, const std::string& content) {
  struct stat st {};
  // A file that is missing or cannot be examined is left alone, so this never creates one.
  if (::lstat(path.c_str(), &st) != 0) return;
  // lstat shows a link as a link, so one is replaced by a regular file even if its target is
  // private. Mode 0600 under the agent's own effective uid is kept, whereas 0640 leaves 040 after
  // the mask and is rewritten.
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid()) return;
  if (auto err = WriteStringTo(content, path, 0600))
    log::Error("Can't restore file", {{"file", path}, {"error", err}});
}

common::Error CheckDestination(const std::string& dst) {
  struct stat st {};
  // A destination that cannot be examined passes as well, and a link passes without a look at its
  // target.
  if (::lstat(dst.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return common::Error();
  return NonRegular("destination", dst, st.st_mode);
}

common::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat sst {};
  if (::stat(src.c_str(), &sst) != 0) return common::ErrnoError("stat " + src, errno);
  if (!S_ISREG(sst.st_mode)) return NonRegular("source", src, sst.st_mode);
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) != 0) {
    if (errno != ENOENT) return common::ErrnoError("stat " + dst, errno);
  } else {
    if (!S_ISREG(dst_st.st_mode)) return NonRegular("destination", dst, dst_st.st_mode);
    // This must come before any copying: opening the destination truncates it, which would empty
    // the source when both names are the same file.
    if (SameFile(sst, dst_st)) return common::Error();
  }
  // link fails when the destination name exists or lies on another file system, so those cases
  // take the copy. After a successful link both names share one inode, and a later in-place write
  // through either shows in both.
  if (::link(src.c_str(), dst.c_str()) == 0) return common::Error();
  return CopyInPlace(src, dst);
}

common::Result<UidGid> GidUidByName(const std::string& username) {
  std::vector<char> buf;
  auto pw = LookupUser(username, buf);
  if (pw.err()) {
    log::Error("User lookup failed", {{"user", username}, {"error", pw.err()}});
    return pw.err();
  }
  const std::string uid_text = std::to_string(pw.value().pw_uid);
  auto uid = ParseDecimal(uid_text);
  if (uid.err()) {
    log::Error("UID conversion failed", {{"user", username}, {"UID", uid_text}, {"error", uid.err()}});
    return uid.err();
  }
  const std::string gid_text = std::to_string(pw.value().pw_gid);
  auto gid = ParseDecimal(gid_text);
  if (gid.err()) {
    log::Error("GID conversion failed", {{"user", username}, {"GID", gid_text}, {"error", gid.err()}});
    return gid.err();
  }
  return UidGid{uid.value(), gid.value()};
}

// The letters add up in a fixed order before the nine permission characters: a character device
// starts with "Dc", a directory with mode 1777 gives "dtrwxrwxrwx", and a regular file with mode
// 4755 gives "urwxr-xr-x". The "-" appears only when no letter was added, as in "-rw-r--r--".
std::string FileModeText(mode_t mode) {
  std::string out;
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Bits are tested from the owner's read bit (0400, i = 0) down to the others' execute bit (0001,
  // i = 8).
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

}  // namespace agent
