#pragma once
// The media player's configuration.
#include "common/error.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

common::Error PlayerConfigFill(const Constants& fixed, const model::Node& node);

}  // namespace agent
