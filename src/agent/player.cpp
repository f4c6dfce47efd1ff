// Placeholder until this concern is built.
#include "agent/player.h"

namespace agent {

common::Error PlayerConfigFill() { return common::Error("not implemented"); }

}  // namespace agent
