#pragma once
// WireGuard key pair and tunnel configuration (meridane.conf).
#include "common/error.h"

namespace agent {

common::Error WGPrivkeyGenerate();
common::Error WGPrivkeyLoad();
common::Error WGPubkeyGenerate();
common::Error WGPubkeyLoad();
common::Error WGKeysLoad();
common::Error WGFillConfig();

}  // namespace agent
