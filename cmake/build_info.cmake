# Writes OUT, the source file that holds the package version and the source revision the agent
# names (--version, "Starting agent"), and only when they differ from what it holds: a build of
# the same tree compiles nothing, and a new commit only this one small file.
#   cmake -DOUT=FILE -DSOURCE_DIR=DIR [-DPACKAGE_VERSION=V -DSOURCE_REVISION=R] -P build_info.cmake
# The package build gives both (debian/rules). Otherwise they come from git through
# scripts/package-version, the code scripts/package uses; "unknown" outside a git work tree.
set(version "${PACKAGE_VERSION}")
set(revision "${SOURCE_REVISION}")
if(version STREQUAL "" OR revision STREQUAL "")
  execute_process(COMMAND bash "${SOURCE_DIR}/scripts/package-version" --both "${SOURCE_DIR}"
                  OUTPUT_VARIABLE found RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(from_git_version unknown)
  set(from_git_revision unknown)
  if(rc EQUAL 0 AND found MATCHES "^([^\n]+)\n([^\n]+)$" AND NOT CMAKE_MATCH_2 STREQUAL "unknown")
    set(from_git_version "${CMAKE_MATCH_1}")
    set(from_git_revision "${CMAKE_MATCH_2}")
  endif()
  if(version STREQUAL "")
    set(version "${from_git_version}")
  endif()
  if(revision STREQUAL "")
    set(revision "${from_git_revision}")
  endif()
endif()
# Both go into a C string and a log value: a Debian version's characters, a revision's.
if(NOT version MATCHES "^[A-Za-z0-9.+~:-]+$")
  set(version unknown)
endif()
if(NOT revision MATCHES "^[A-Za-z0-9.+-]+$")
  set(revision unknown)
endif()
set(text "// Made by cmake/build_info.cmake at build time; not kept in the source tree.
#include \"config/build_info.h\"

namespace agent {

const char* const kPackageVersion = \"${version}\";
const char* const kSourceRevision = \"${revision}\";

}  // namespace agent
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
