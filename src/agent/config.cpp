// Placeholder until this concern is built.
#include "agent/config.h"

namespace agent {

ConfigAgent Config;
std::string ConfigPath;
void ReadConfig(bool) {}

}  // namespace agent
