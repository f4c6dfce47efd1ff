// Placeholder until this concern is built.
#include "agent/loop.h"

namespace agent {

void Run() {}

}  // namespace agent
