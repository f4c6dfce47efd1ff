#pragma once
// Small file and account helpers.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/fs.h"

namespace agent {

// stat(2) following links: true when it exists; ENOENT is false without error.
common::Result<bool> CheckFileExist(const std::string& path);
// Whether settings_dir + "/" + flag exists; logs ERROR "Flag error" on other failures.
common::Result<bool> CheckFlag(const std::string& settings_dir, const std::string& flag);
// Replaces path atomically by s and one line feed; the new file gets `mode` less the umask,
// whatever the file it replaces had.
common::Error WriteStringTo(const std::string& s, const std::string& path, mode_t mode = 0644);
// A file holding a secret that others may read (left by an older run or an operator) is written
// again owner-only, through a fresh file: never by chmod through a link.
void NarrowSecretFile(const std::string& path, const std::string& content);
// Whole regular file, trimmed with RemoveWhitespaces.
common::Result<std::string> ReadStringFile(const std::string& path);
// The CopyFile failure for a destination that exists and is neither a regular file nor a link;
// no error otherwise.
common::Error CheckDestination(const std::string& dst);
// Makes dst hold what src holds: a hard link when possible, else an in-place copy with fsync.
common::Error CopyFile(const std::string& src, const std::string& dst);

struct UidGid {
  int64_t uid = 0;
  int64_t gid = 0;
};
// Looks an account up; logs its failures at ERROR.
common::Result<UidGid> GidUidByName(const std::string& username);

// Type-and-permission text such as "drwxr-xr-x" or "Dcrw-rw-rw-".
std::string FileModeText(mode_t mode);

// Moved to common; the agent's code keeps using the short names.
using common::ReadAll;
using common::ScopedFd;
using common::WriteAll;

// dir + "/" + name, no other normalisation.
inline std::string JoinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace agent
