// Placeholder until this concern is built.
#include "agent/services.h"

namespace agent {

common::Error ServiceRestart(const std::string&) { return common::Error("not implemented"); }

}  // namespace agent
