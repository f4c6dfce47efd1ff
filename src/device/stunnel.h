#pragma once
// stunnel configuration and its pre-shared-key file.
#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Error StunnelFillPSK(const ConfigAgent& cfg, const model::Node& node);
common::Error StunnelFillConfig(const ConfigAgent& cfg, const model::Node& node);
common::Error StunnelSetup(const ConfigAgent& cfg, const model::Node& node);
// Holds psk.txt to the line of the node's identity at any status: a file that holds anything
// else (another node's line after a move to new hardware or an image taken from another device,
// a damaged file, a link) is written anew, INFO "stunnel: PSK rewritten"; a missing one is
// written only when `create` (the node has a tunnel). Nothing to hold it to without a UUID and
// a token.
common::Error StunnelKeepPSK(const ConfigAgent& cfg, const model::Node& node, bool create);

}  // namespace agent
