#pragma once
// Node identity: UUID, access token, host name.
#include <string>

#include "common/error.h"

namespace agent {

common::Error HostnameLoad();
common::Error HostnameSet();
common::Error UUIDCreate();
common::Error UUIDLoad();
common::Error UUIDSet();
common::Error TokenCreate();
common::Error TokenLoad();
common::Error TokenSet();

// A new version 7 UUID (RFC 9562) in canonical lower-case text form.
common::Result<std::string> NewUUIDv7();

}  // namespace agent
