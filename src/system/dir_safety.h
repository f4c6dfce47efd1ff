#pragma once
// Who can change what lies in a directory, as sshd's StrictModes judges a home directory: a
// directory that another user can write lets that user choose what the agent reads there, and
// what a purge deletes.
#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace agent {

// Fails when a user other than root and `self` can change what `dir` holds. `dir` itself must
// belong to root or `self` and be writable by no one else (the sticky bit does not help here:
// anyone could still add the files the agent has not made yet). Every directory on the way to it,
// from "/" and as the kernel resolves the path (a relative path from the working directory,
// symbolic links followed, so the directory holding a link counts too), must belong to root or
// `self` and be writable by others only with the sticky bit, which keeps them from renaming or
// removing what is not theirs. The error names the first directory that fails and why
// ("/srv/kiosk is owned by uid 1000", "/srv is writable by others (mode 0777) without the sticky
// bit"), or the path that cannot be examined.
[[nodiscard]] common::Error CheckOnlyOwnerWrites(const std::string& dir, uid_t self);

}  // namespace agent
