#pragma once
// The list of files the agent made, kept in its data directory, so that a purge deletes exactly
// those and never a file an operator placed (an own key pair the agent only loaded, say).
#include <string>
#include <vector>

#include "common/error.h"

namespace agent {

// Its name in the data directory. One path per line, each as the agent wrote to it (the
// configured directory, "/" and the file's name), in the order first made; owner-only.
inline constexpr char kManifestName[] = "created-files";

// Adds path to the list unless it is there; the list is replaced atomically, and only when it
// changes. A path holding a line feed cannot be listed and is refused.
[[nodiscard]] common::Error NoteCreated(const std::string& data_dir, const std::string& path);

// Adds every path not listed yet, in one replacement of the list.
[[nodiscard]] common::Error NoteAllCreated(const std::string& data_dir,
                                           const std::vector<std::string>& paths);

// NoteCreated for a file the agent is about to make, before it makes it, so that a crash in
// between never leaves a file that is not listed. A failure is logged here (WARN "Created-files
// list not updated") and the file is made all the same.
void NoteMade(const std::string& data_dir, const std::string& path);

// The paths listed; an empty list when there is no list yet.
[[nodiscard]] common::Result<std::vector<std::string>> CreatedFiles(const std::string& data_dir);

}  // namespace agent
