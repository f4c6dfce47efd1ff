#pragma once
// The node's files where a test's configuration puts them (header-only: the thread tests link no
// support sources). Without the node lock, as the device code's tests have always run.
#include "config/config.h"
#include "config/constants.h"
#include "files/node_files.h"

namespace testsupport {

inline agent::NodeFiles FilesOf(const agent::ConfigAgent& cfg, const agent::Constants& fixed = {}) {
  return agent::NodeFiles(cfg, fixed);
}

}  // namespace testsupport
