#pragma once
// Node identity: UUID, access token, host name.
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "model/node.h"

namespace agent {

common::Error HostnameLoad(model::Node& NodeState);
// Logs the host name the node goes by; the device's own name is left as it is.
void HostnameReport(const model::Node& NodeState);
common::Error UUIDCreate(const ConfigAgent& Config, model::Node& NodeState);
common::Error UUIDLoad(const ConfigAgent& Config, model::Node& NodeState);
common::Error UUIDSet(const ConfigAgent& Config, model::Node& NodeState);
common::Error TokenCreate(const ConfigAgent& Config, model::Node& NodeState);
common::Error TokenLoad(const ConfigAgent& Config, model::Node& NodeState);
common::Error TokenSet(const ConfigAgent& Config, model::Node& NodeState);

// A new version 7 UUID (RFC 9562) in canonical lower-case text form.
common::Result<std::string> NewUUIDv7();

}  // namespace agent
