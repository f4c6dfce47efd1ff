// Placeholder until this concern is built.
#include "agent/stunnel.h"

namespace agent {

common::Error StunnelFillPSK() { return common::Error("not implemented"); }
common::Error StunnelFillConfig() { return common::Error("not implemented"); }
common::Error StunnelSetup() { return common::Error("not implemented"); }

}  // namespace agent
