#pragma once
// The media player's configuration.
#include "common/error.h"

namespace agent {

common::Error PlayerConfigFill();

}  // namespace agent
