#pragma once
// The node's UUID shown full-screen on the framebuffer.
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Result<model::Resolution> ScreenResolutionGet();
// The size in the first line of `fbset -s` output holding mode "<width>x<height>".
common::Result<model::Resolution> ResolutionFromOutput(std::string_view out);
common::Error IDGenerate(const ConfigAgent& cfg, const model::Node& node);
common::Error IDShow(const ConfigAgent& cfg, const model::Node& node);
common::Result<bool> IDExists(const ConfigAgent& cfg);

}  // namespace agent
