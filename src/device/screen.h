#pragma once
// The node's UUID shown full-screen on the framebuffer.
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

// fbset, convert and fbi each get their time from `fixed` (a program still running then is killed
// and counts as failed).
common::Result<model::Resolution> ScreenResolutionGet(const Constants& fixed);
// The size in the first line of `fbset -s` output holding mode "<width>x<height>".
common::Result<model::Resolution> ResolutionFromOutput(std::string_view out);
common::Error IDGenerate(const ConfigAgent& cfg, const Constants& fixed, const model::Node& node);
// First removes the scratch directories of an image generation that was killed.
common::Error IDShow(const ConfigAgent& cfg, const Constants& fixed, const model::Node& node);
common::Result<bool> IDExists(const ConfigAgent& cfg);

}  // namespace agent
