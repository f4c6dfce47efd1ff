#pragma once
// Node identity: UUID, access token, host name.
#include <string>

#include "common/error.h"
#include "files/node_files.h"
#include "model/node.h"

namespace agent {

common::Error HostnameLoad(model::Node& node);
// Logs the host name the node goes by; the device's own name is left as it is.
void HostnameReport(const model::Node& node);
common::Error UUIDCreate(const NodeFiles& files, model::Node& node);
common::Error UUIDLoad(const NodeFiles& files, model::Node& node);
common::Error UUIDSet(const NodeFiles& files, model::Node& node);
common::Error TokenCreate(const NodeFiles& files, model::Node& node);
common::Error TokenLoad(const NodeFiles& files, model::Node& node);
common::Error TokenSet(const NodeFiles& files, model::Node& node);

// A new version 7 UUID (RFC 9562) in canonical lower-case text form.
common::Result<std::string> NewUUIDv7();

}  // namespace agent
