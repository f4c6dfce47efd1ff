#pragma once
// The media player's configuration.
#include "common/error.h"
#include "common/stop.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

// A stop that cuts the player's restart short is said once at INFO; its error is stopped().
common::Error PlayerConfigFill(const Constants& fixed, const model::Node& node,
                               const common::Stop* stop = nullptr);

}  // namespace agent
