#pragma once
// The node's UUID shown full-screen on the framebuffer.
#include <string_view>

#include "common/error.h"
#include "model/node.h"

namespace agent {

common::Result<model::Resolution> ScreenResolutionGet();
// The size in the first line of `fbset -s` output holding mode "<width>x<height>".
common::Result<model::Resolution> ResolutionFromOutput(std::string_view out);
common::Error IDGenerate();
common::Error IDShow();
common::Result<bool> IDExists();

}  // namespace agent
