// Placeholder until this concern is built.
#include "agent/templates.h"

namespace agent {

common::Result<std::unique_ptr<Template>> GetTemplate(const std::string&) { return {nullptr, common::Error()}; }
std::array<uint8_t, 32> HashFile(const std::string&) { return {}; }
std::string HexDigest(const std::array<uint8_t, 32>&) { return ""; }
common::Result<bool> UpdateConfig(const std::string&, const std::string&) { return {false, common::Error("not implemented")}; }

}  // namespace agent
