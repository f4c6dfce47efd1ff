#pragma once
// stunnel configuration and its pre-shared-key file.
#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Error StunnelFillPSK(const ConfigAgent& cfg, const model::Node& node);
common::Error StunnelFillConfig(const ConfigAgent& cfg, const model::Node& node);
common::Error StunnelSetup(const ConfigAgent& cfg, const model::Node& node);

}  // namespace agent
