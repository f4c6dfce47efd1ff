// Placeholder until this concern is built.
#include "agent/command.h"

namespace agent {

CommandResult RunCommand(const std::string&, const std::string&) { return {"", common::Error("not implemented")}; }
std::string ShellQuote(std::string_view s) { return std::string(s); }

}  // namespace agent
