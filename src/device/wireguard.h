#pragma once
// WireGuard key pair and tunnel configuration (meridane.conf).
#include "common/error.h"
#include "common/stop.h"
#include "config/config.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

// `wg` gets its time from `fixed`; a run still going then is killed and counts as failed. A stop
// ends it too, with a stopped() error and no key written.
common::Error WGPrivkeyGenerate(const ConfigAgent& cfg, const Constants& fixed, model::Node& node,
                                const common::Stop* stop = nullptr);
common::Error WGPrivkeyLoad(const ConfigAgent& cfg, model::Node& node);
common::Error WGPubkeyGenerate(const ConfigAgent& cfg, const Constants& fixed, model::Node& node,
                               const common::Stop* stop = nullptr);
common::Error WGPubkeyLoad(const ConfigAgent& cfg, model::Node& node);
// The node's key pair from its files; a key that is missing or unusable is generated first.
common::Error WGKeysLoadOrGenerate(const ConfigAgent& cfg, const Constants& fixed, model::Node& node,
                                   const common::Stop* stop = nullptr);
common::Error WGFillConfig(const ConfigAgent& cfg, const model::Node& node);
// Holds meridane.conf to the node's own private key at any status: a file whose PrivateKey is
// another (a move to new hardware, an image taken from another device), or that has none or
// cannot be read, is rendered anew, INFO "wireguard: Config rewritten"; a missing one is rendered
// only when `create` (the node has a tunnel). Nothing to hold it to without a private key.
common::Error WGKeepConfigKey(const ConfigAgent& cfg, const model::Node& node, bool create);

}  // namespace agent
