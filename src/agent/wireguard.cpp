// Placeholder until this concern is built.
#include "agent/wireguard.h"

namespace agent {

common::Error WGPrivkeyGenerate() { return common::Error("not implemented"); }
common::Error WGPrivkeyLoad() { return common::Error("not implemented"); }
common::Error WGPubkeyGenerate() { return common::Error("not implemented"); }
common::Error WGPubkeyLoad() { return common::Error("not implemented"); }
common::Error WGKeysLoad() { return common::Error("not implemented"); }
common::Error WGFillConfig() { return common::Error("not implemented"); }

}  // namespace agent
