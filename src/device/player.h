#pragma once
// The media player's configuration.
#include "common/error.h"
#include "common/stop.h"
#include "config/config.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

// The file goes into the list of the agent's files in cfg's data directory. A stop that cuts the
// player's restart short is said once at INFO; its error is stopped().
common::Error PlayerConfigFill(const ConfigAgent& cfg, const Constants& fixed, const model::Node& node,
                               const common::Stop* stop = nullptr);

}  // namespace agent
