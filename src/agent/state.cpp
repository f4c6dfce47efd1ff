// Placeholder until this concern is built.
#include "agent/state.h"

namespace agent {

model::Node NodeState;
std::chrono::steady_clock::time_point StartTime = std::chrono::steady_clock::now();
void StateDump() {}
void StateLoad() {}
common::Error StateUpdate() { return common::Error(); }
model::Duration UptimeAgent() { return 0; }
model::Duration UptimeSystem() { return 0; }

}  // namespace agent
