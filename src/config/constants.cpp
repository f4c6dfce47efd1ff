/*
 * Holds the process's one Constants, built on the first call.
 */
#include "config/constants.h"

namespace agent {

Constants& Fixed() {
  static Constants values;
  return values;
}

}  // namespace agent
