#pragma once
// The list of files the agent made, kept in its data directory, so that a purge deletes exactly
// those and never a file an operator placed (an own key pair the agent only loaded, say). One
// path a line, each as the agent wrote to it (the configured directory, "/" and the file's
// name), in the order first made; owner-only. The release before read it the same way: a
// rollback still purges by it.
#include <string>
#include <vector>

#include "common/error.h"

namespace agent {

// Adds path to the list in data_dir unless it is there; the list is replaced atomically, and
// only when it changes. A path holding a line feed cannot be listed and is refused.
[[nodiscard]] common::Error NoteCreated(const std::string& data_dir, const std::string& path);

// Adds every path not listed yet, in one replacement of the list.
[[nodiscard]] common::Error NoteAllCreated(const std::string& data_dir,
                                           const std::vector<std::string>& paths);

// Takes paths off the list, in one replacement of it; a list without them stays as it is.
[[nodiscard]] common::Error DropCreated(const std::string& data_dir, const std::vector<std::string>& paths);

// The paths listed; an empty list when there is no list yet.
[[nodiscard]] common::Result<std::vector<std::string>> CreatedFiles(const std::string& data_dir);

}  // namespace agent
