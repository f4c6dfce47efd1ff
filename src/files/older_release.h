#pragma once
// A node that a release without the list of the agent's files set up (2.0.2-1): which of the
// files there that release made, told by what it wrote, so that the list this release keeps
// starts with those and never with an operator's own.
#include "files/node_file.h"
#include "files/node_files.h"

namespace agent {

// Whether the file holds exactly what the agent writes there: a WireGuard key file the key and
// two line feeds (wg's output and the line feed the agent adds; an operator's `wg genkey >
// privatekey` has one), psk.txt one line of an identity, a colon and the key's 64 hexadecimal
// digits, a rendered file the agent's first line. Files of the data directory are the agent's
// by their names.
bool HoldsTheAgentsForm(const NodeFiles& files, NodeFile file);

// At the first start on such a node (its UUID or record there, no list yet): the list is begun
// with the files there that the agent made (HoldsTheAgentsForm), INFO "Created-files list
// begun"; WARN "Created-files list not updated" when it cannot be written. Anything else does
// nothing.
void BeginListOnOlderNode(const NodeFiles& files);

// A list the release before this one kept (2.0.2-2; it names no last-report, which only this
// release writes) may name an operator's own key pair: that release listed whatever pair it
// found at its first start on an even older node. Each listed key file that does not hold the
// agent's form (HoldsTheAgentsForm) is taken off the list, INFO "Own key file left off the
// created-files list", so that a purge leaves it; WARN "Created-files list not updated" when the
// list cannot be written. Runs with the node lock held.
void MendListOfOlderRelease(const NodeFiles& files);

}  // namespace agent
