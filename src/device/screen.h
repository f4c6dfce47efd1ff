#pragma once
// The node's UUID shown full-screen on the framebuffer.
#include "common/error.h"
#include "model/node.h"

namespace agent {

common::Result<model::Resolution> ScreenResolutionGet();
common::Error IDGenerate();
common::Error IDShow();
common::Result<bool> IDExists();

}  // namespace agent
