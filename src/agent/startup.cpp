// Placeholder until this concern is built.
#include "agent/startup.h"

namespace agent {

void Prepare() {}
void signalsHandler() {}
std::mutex& StateLock() { static std::mutex mu; return mu; }
bool TakeStopRequest() { return true; }

}  // namespace agent
