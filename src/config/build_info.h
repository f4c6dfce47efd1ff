#pragma once
// What this build was made from: the Debian package version (2.0.2-3, or a snapshot such as
// 2.0.2-3~git202612181435.1a2b3c4) and the source revision (12 digits of the commit, "-dirty"
// after them for a changed tree); "unknown" when the build could not tell. Defined in a source
// file generated at every build (cmake/build_info.cmake) and linked on its own, so that a new
// commit recompiles only that file: include this header only where the values are shown.

namespace agent {

extern const char* const kPackageVersion;
extern const char* const kSourceRevision;

}  // namespace agent
