#include "common/error.h"

#include <cstring>

namespace common {

Error ErrnoError(const std::string& what, int errnum) {
  std::string reason = std::strerror(errnum);
  if (what.empty()) return Error(reason);
  return Error(what + ": " + reason);
}

}  // namespace common
