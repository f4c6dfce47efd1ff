#pragma once
// The media player's configuration.
#include "common/error.h"
#include "common/stop.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

// A stop that cuts the player's restart short gives a stopped() error, logged by nobody.
common::Error PlayerConfigFill(const Constants& fixed, const model::Node& node,
                               const common::Stop* stop = nullptr);

}  // namespace agent
