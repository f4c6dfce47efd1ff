#pragma once
// The node's UUID shown full-screen on the framebuffer.
#include <string_view>

#include "common/error.h"
#include "config/constants.h"
#include "files/node_files.h"
#include "model/node.h"
#include "system/programs.h"

namespace agent {

// fbset, convert and fbi run through `programs`, each with its time from `fixed` (a program still
// running then is killed and counts as failed). A stop ends the program running at once: the
// error is stopped(), nothing is logged for it beyond the program's own record, and no image or
// scratch directory is left.
common::Result<model::Resolution> ScreenResolutionGet(const Constants& fixed, Programs& programs);
// The size in the first line of `fbset -s` output holding mode "<width>x<height>".
common::Result<model::Resolution> ResolutionFromOutput(std::string_view out);
common::Error IDGenerate(const NodeFiles& files, const Constants& fixed, const model::Node& node,
                         Programs& programs);
// First removes the scratch directories of an image generation that was killed.
common::Error IDShow(const NodeFiles& files, const Constants& fixed, const model::Node& node,
                     Programs& programs);
common::Result<bool> IDExists(const NodeFiles& files);

}  // namespace agent
