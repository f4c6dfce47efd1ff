// Placeholder until this concern is built.
#include "agent/startup.h"

namespace agent {

int Main(int, char**) { return 1; }

}  // namespace agent
