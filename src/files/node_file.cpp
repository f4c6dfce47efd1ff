/*
 * Expands files/node_files.def into one constant table. A file's enum value is its row number, so
 * EntryOf indexes without a search, and a table out of step with the enum does not compile.
 */
#include "files/node_file.h"

namespace agent {
namespace {

constexpr FileEntry kFiles[] = {
#define NODE_FILE(id, place, name, mode, secret, rendered, purge) \
  {NodeFile::k##id, Place::k##place, name, mode, secret, rendered, Purge::k##purge},
#include "files/node_files.def"
#undef NODE_FILE
};

// The table is looked up by position.
constexpr bool InOrder() {
  for (size_t i = 0; i < std::size(kFiles); ++i)
    if (static_cast<size_t>(kFiles[i].file) != i) return false;
  return true;
}
static_assert(InOrder());

}  // namespace

std::span<const FileEntry> AllNodeFiles() { return kFiles; }

const FileEntry& EntryOf(NodeFile file) { return kFiles[static_cast<size_t>(file)]; }

}  // namespace agent
