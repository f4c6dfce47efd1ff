#pragma once
// The agent's conversation with the management server over HTTPS.
#include <optional>

#include "common/error.h"
#include "config/constants.h"
#include "model/node.h"
#include "server/exchange.h"

namespace agent {

// Registration. The value is the server address handed over with a 201 answer; empty when the
// node keeps the one it has.
[[nodiscard]] common::Result<std::string> NodeAddPUT(http::Client& client, const Constants& fixed,
                                                     const model::Node& node);
[[nodiscard]] common::Error NodeStatusPOST(http::Client& client, const Constants& fixed,
                                           const model::Node& node);
// On success: the server's record, or nothing when the call did not run or the code was not 200.
[[nodiscard]] common::Result<std::optional<model::Node>> NodeStatusGET(http::Client& client,
                                                                       const Constants& fixed,
                                                                       const model::Node& node);

}  // namespace agent
