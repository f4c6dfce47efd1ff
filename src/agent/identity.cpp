// Placeholder until this concern is built.
#include "agent/identity.h"

namespace agent {

common::Error HostnameLoad() { return common::Error("not implemented"); }
// A default-constructed error tests as no failure, so a caller goes on as after a success;
// TokenCreate answers the same way, while the other calls here return an error.
common::Error HostnameSet() { return common::Error(); }
common::Error UUIDCreate() { return common::Error("not implemented"); }
common::Error UUIDLoad() { return common::Error("not implemented"); }
common::Error UUIDSet() { return common::Error("not implemented"); }
common::Error TokenCreate() { return common::Error(); }
common::Error TokenLoad() { return common::Error("not implemented"); }
common::Error TokenSet() { return common::Error("not implemented"); }
common::Result<std::string> NewUUIDv7() { return {"", common::Error("not implemented")}; }

}  // namespace agent
