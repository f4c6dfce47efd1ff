#pragma once
// WireGuard key pair and tunnel configuration, in the node's files.
#include "common/error.h"
#include "config/constants.h"
#include "files/node_files.h"
#include "model/node.h"
#include "system/programs.h"

namespace agent {

// `wg` runs through `programs` with its time from `fixed`; a run still going then is killed and
// counts as failed. A stop ends it too, with a stopped() error and no key written.
common::Error WGPrivkeyGenerate(const NodeFiles& files, const Constants& fixed, model::Node& node,
                                Programs& programs);
common::Error WGPrivkeyLoad(const NodeFiles& files, model::Node& node);
common::Error WGPubkeyGenerate(const NodeFiles& files, const Constants& fixed, model::Node& node,
                               Programs& programs);
common::Error WGPubkeyLoad(const NodeFiles& files, model::Node& node);
// The node's key pair from its files; a private key that is missing or unusable is generated
// first. The public key is always derived from the private one: a public key file that is missing
// is made (INFO "New wireguard public key created"), one that holds another key is written anew
// (WARN "wireguard: Public key rewritten" with `was`), and the node record carries the derived key.
common::Error WGKeysLoadOrGenerate(const NodeFiles& files, const Constants& fixed, model::Node& node,
                                   Programs& programs);
common::Error WGFillConfig(const NodeFiles& files, const model::Node& node);
// Holds the tunnel's configuration to the node's own private key at any status: a file whose PrivateKey is
// another (a move to new hardware, an image taken from another device), or that has none or
// cannot be read, is rendered anew, INFO "wireguard: Config rewritten"; a missing one is rendered
// only when `create` (the node has a tunnel). Nothing to hold it to without a private key.
common::Error WGKeepConfigKey(const NodeFiles& files, const model::Node& node, bool create);

}  // namespace agent
