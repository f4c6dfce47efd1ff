/*
 * Walks a directory path one name at a time, much as the kernel resolves it, and stops at the
 * first directory that fails the ownership or write check. The names still to visit wait in a
 * queue, while the real directories already entered are kept in a list. A symbolic link puts its
 * target's names at the front of the queue, so the directories it leads through are judged as
 * well. Directories on the way may rely on the sticky bit; the final one is judged separately at
 * the end, without that allowance.
 */
#include "system/dir_safety.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

namespace agent {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Empty pieces are dropped: "/srv//kiosk/" gives "srv" and "kiosk", and "/" gives nothing. Whether
// the path was absolute is lost here, so callers look at its first character themselves.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Why others can change what the directory at `path` holds; empty when they cannot. `last`: the
// directory itself rather than one on the way to it.
std::string Fault(const std::string& path, const struct stat& st, uid_t self, bool last) {
  // The owner is judged before the mode bits, because an owner can change those bits at will.
  if (st.st_uid != 0 && st.st_uid != self) return path + " is owned by uid " + std::to_string(st.st_uid);
  const bool group = (st.st_mode & S_IWGRP) != 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  if (!group && !others) return "";
  // A directory with mode 1777 passes here when it is on the way, but goes on to the failure below
  // when it is the directory itself.
  if (!last && (st.st_mode & S_ISVTX) != 0) return "";
  const char* who = group && others ? "its group and others" : group ? "its group" : "others";
  return path + " is writable by " + who + " (mode " + ModeText(st.st_mode) + ")" +
         (last ? "" : " without the sticky bit");
}

}  // namespace

common::Error CheckOnlyOwnerWrites(const std::string& dir, uid_t self) {
  std::deque<std::string> todo = Components(dir);
  if (dir.empty() || dir[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return common::ErrnoError("getcwd", errno);
    const std::deque<std::string> base = Components(cwd);
    // The working directory's names go in front: "data" from "/srv" is walked as "srv", "data".
    todo.insert(todo.begin(), base.begin(), base.end());
  }
  // The real directories walked so far, links resolved.
  std::vector<std::string> at;
  struct stat st {};
  if (::stat("/", &st) != 0) return common::ErrnoError("stat /", errno);
  // The root never turns up as a name in the loop, so it is judged before it.
  if (std::string why = Fault("/", st, self, false); !why.empty()) return common::Error(why);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // The list holds resolved directories only, so dropping the last is the true parent even
      // after a link; at the root, ".." stays there.
      if (!at.empty()) at.pop_back();
      continue;
    }
    at.push_back(name);
    const std::string path = Joined(at);
    if (::lstat(path.c_str(), &st) != 0) return common::ErrnoError("stat " + path, errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return common::ErrnoError("stat " + dir, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n < 0) return common::ErrnoError("readlink " + path, errno);
      const std::string to(target, static_cast<size_t>(n));
      // The link's own name goes, so a relative target continues from the directory holding it:
      // "/srv/cur" pointing to "v2/data" leaves "srv" in the list and queues "v2", "data" before
      // the remaining names. An absolute target starts again from the root.
      at.pop_back();
      if (!to.empty() && to[0] == '/') at.clear();
      const std::deque<std::string> more = Components(to);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return common::Error(path + ": not a directory");
    // The last one is judged below, as the directory itself.
    if (todo.empty()) continue;
    if (std::string why = Fault(path, st, self, false); !why.empty()) return common::Error(why);
  }
  // The walk can end on ".." or on a link to "/", so the final directory comes from the list, not
  // from the last name read: "/srv/kiosk/.." is judged as "/srv".
  const std::string real = Joined(at);
  if (::stat(real.c_str(), &st) != 0) return common::ErrnoError("stat " + real, errno);
  if (std::string why = Fault(real, st, self, true); !why.empty()) return common::Error(why);
  return {};
}

}  // namespace agent
