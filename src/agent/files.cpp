// Placeholder until this concern is built.
#include "agent/files.h"

namespace agent {

// Each Result here pairs an empty value with an error, so test err() before value(): this false
// says that the check was not made, not that the file is absent.
common::Result<bool> CheckFileExist(const std::string&) { return {false, common::Error("not implemented")}; }
common::Result<bool> CheckFlag(const std::string&) { return {false, common::Error("not implemented")}; }
common::Error WriteStringTo(const std::string&, const std::string&, mode_t) { return common::Error("not implemented"); }
common::Result<std::string> ReadStringFile(const std::string&) { return {"", common::Error("not implemented")}; }
common::Error CopyFile(const std::string&, const std::string&) { return common::Error("not implemented"); }
common::Result<UidGid> GidUidByName(const std::string&) { return {UidGid{}, common::Error("not implemented")}; }
std::string FileModeText(mode_t) { return ""; }

}  // namespace agent
