#pragma once
// The node's files as one table (files/node_files.def): where each lies, its name and mode,
// and what a purge does with it.
#include <sys/types.h>

#include <span>
#include <string>

namespace agent {

// The directories the node's files lie in.
enum class Place { kData, kWG, kStunnel, kPlayer };

// What a purge does with a file: delete it by its name, or only when the list of the files the
// agent made names it.
enum class Purge { kByName, kListed };

enum class NodeFile {
#define NODE_FILE(id, place, name, mode, secret, rendered, purge) k##id,
#include "files/node_files.def"
#undef NODE_FILE
};

struct FileEntry {
  NodeFile file;
  Place place;
  const char* name;
  mode_t mode;
  bool secret;
  bool rendered;
  Purge purge;
};

// The first line of every rendered file: what tells the agent's rendering from an operator's own
// file where no list says who made it.
inline constexpr char kRenderedMark[] = "# Filled by vellamor-agent";

// Every file of the table, in its order.
std::span<const FileEntry> AllNodeFiles();
const FileEntry& EntryOf(NodeFile file);
// Its name in its directory.
inline std::string NameOf(NodeFile file) { return EntryOf(file).name; }

}  // namespace agent
