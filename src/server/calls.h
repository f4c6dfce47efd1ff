#pragma once
// The agent's conversation with the management server over HTTPS. A call cut short by the stop
// request returns the exchange's stopped() error.
#include <optional>

#include "common/error.h"
#include "config/constants.h"
#include "model/node.h"
#include "server/exchange.h"

namespace agent {

// Registration. The value is the server address handed over with a 201 answer; empty when the
// node keeps the one it has. An answer with a code that says the server could not take it (5xx,
// 429) is an error: the node registers again.
[[nodiscard]] common::Result<std::string> NodeAddPUT(http::Client& client, const Constants& fixed,
                                                     const model::Node& node);
[[nodiscard]] common::Error NodeStatusPOST(http::Client& client, const Constants& fixed,
                                           const model::Node& node);
// What a status fetch brought: the answer's status code (0 when the call did not run) and the
// server's record when the code was 200.
struct Fetched {
  long code = 0;
  std::optional<model::Node> node;
};
[[nodiscard]] common::Result<Fetched> NodeStatusGET(http::Client& client, const Constants& fixed,
                                                    const model::Node& node);

}  // namespace agent
