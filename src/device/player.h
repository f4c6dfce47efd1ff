#pragma once
// The media player's configuration.
#include "common/error.h"
#include "common/stop.h"
#include "config/constants.h"
#include "files/node_files.h"
#include "model/node.h"

namespace agent {

// The file is one of the node's, listed as made. A stop that cuts the player's restart short is
// said once at INFO; its error is stopped().
common::Error PlayerConfigFill(const NodeFiles& files, const Constants& fixed, const model::Node& node,
                               const common::Stop* stop = nullptr);

}  // namespace agent
