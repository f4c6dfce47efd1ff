#pragma once
// WireGuard key pair and tunnel configuration (meridane.conf).
#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Error WGPrivkeyGenerate(const ConfigAgent& cfg, model::Node& node);
common::Error WGPrivkeyLoad(const ConfigAgent& cfg, model::Node& node);
common::Error WGPubkeyGenerate(const ConfigAgent& cfg, model::Node& node);
common::Error WGPubkeyLoad(const ConfigAgent& cfg, model::Node& node);
common::Error WGKeysLoad(const ConfigAgent& cfg, model::Node& node);
common::Error WGFillConfig(const ConfigAgent& cfg, const model::Node& node);

}  // namespace agent
