#pragma once
// The media player's configuration.
#include "common/error.h"
#include "config/config.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

// The file goes into the list of the agent's files in cfg's data directory.
common::Error PlayerConfigFill(const ConfigAgent& cfg, const Constants& fixed, const model::Node& node);

}  // namespace agent
