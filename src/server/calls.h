#pragma once
// The agent's conversation with the management server over HTTPS.
#include <optional>

#include "common/error.h"
#include "model/node.h"

namespace agent {

common::Error NodeAddPUT();
common::Error NodeStatusPOST();
// On success: the server's record, or nothing when the call did not run or the code was not 200.
common::Result<std::optional<model::Node>> NodeStatusGET();

// Closes the process-wide client's idle connections (tests, shutdown).
void ClientReset();

}  // namespace agent
