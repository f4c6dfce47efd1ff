// Placeholder until this concern is built.
#include "agent/client.h"

namespace agent {

common::Error NodeAddPUT() { return common::Error("not implemented"); }
common::Error NodeStatusPOST() { return common::Error("not implemented"); }
common::Result<std::optional<model::Node>> NodeStatusGET() { return {std::nullopt, common::Error("not implemented")}; }
void ClientReset() {}

}  // namespace agent
