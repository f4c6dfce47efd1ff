#pragma once
// stunnel configuration and its pre-shared-key file.
#include "common/error.h"

namespace agent {

common::Error StunnelFillPSK();
common::Error StunnelFillConfig();
common::Error StunnelSetup();

}  // namespace agent
