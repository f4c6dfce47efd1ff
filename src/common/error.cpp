/*
 * Builds errors from errno values, and ends the process when a Result is misused, flushing the
 * reason to stderr first.
 */
#include "common/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace common {

Error ErrnoError(const std::string& what, int errnum) {
  // Copied at once, since a later strerror call may overwrite its buffer.
  std::string reason = std::strerror(errnum);
  if (what.empty()) return Error(reason);
  return Error(what + ": " + reason);
}

namespace detail {

void ResultMisuse(const char* what, const Error& err) {
  std::fprintf(stderr, "common::Result: %s (error: \"%s\")\n", what, err.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace common
