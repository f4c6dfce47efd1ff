#pragma once
// The node's UUID shown full-screen on the framebuffer.
#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Result<model::Resolution> ScreenResolutionGet();
common::Error IDGenerate(const ConfigAgent& Config, const model::Node& NodeState);
common::Error IDShow(const ConfigAgent& Config, const model::Node& NodeState);
common::Result<bool> IDExists(const ConfigAgent& Config);

}  // namespace agent
