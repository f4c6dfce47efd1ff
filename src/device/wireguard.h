#pragma once
// WireGuard key pair and tunnel configuration (meridane.conf).
#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Error WGPrivkeyGenerate(const ConfigAgent& Config, model::Node& NodeState);
common::Error WGPrivkeyLoad(const ConfigAgent& Config, model::Node& NodeState);
common::Error WGPubkeyGenerate(const ConfigAgent& Config, model::Node& NodeState);
common::Error WGPubkeyLoad(const ConfigAgent& Config, model::Node& NodeState);
common::Error WGKeysLoad(const ConfigAgent& Config, model::Node& NodeState);
common::Error WGFillConfig(const ConfigAgent& Config, const model::Node& NodeState);

}  // namespace agent
