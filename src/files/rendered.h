#pragma once
// The file side of a rendered configuration file: the compare-then-replace update with the
// latest rendering left beside the target (the target's name and ".tmp").
#include <functional>
#include <string>

#include "common/error.h"

namespace agent {

// Replaces path + ".tmp", then path, by text, each only when its bytes differ (or, for a secret,
// when it is not the agent's owner-only file). True when path was replaced. before_write runs
// once, before the first of the two is written: whoever keeps the list of the agent's files hears
// of it first. Logs as the update always has: ERROR "Can't create file", "Can't check file" and
// "Copying file failed" for its failures, DEBUG "Config hash", "Config matched" and "Config
// updated" (with `config`, the template's name).
common::Result<bool> UpdateRenderedFile(const std::string& path, const std::string& text, bool secret,
                                        const std::string& config,
                                        const std::function<void()>& before_write = {});

}  // namespace agent
