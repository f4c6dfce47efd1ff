#pragma once
// stunnel configuration and its pre-shared-key file.
#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Error StunnelFillPSK(const ConfigAgent& Config, const model::Node& NodeState);
common::Error StunnelFillConfig(const ConfigAgent& Config, const model::Node& NodeState);
common::Error StunnelSetup(const ConfigAgent& Config, const model::Node& NodeState);

}  // namespace agent
