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

}  // namespace agent
