// Placeholder until this concern is built.
#include "agent/ini.h"

namespace agent::ini {

std::optional<std::string> Section::Get(std::string_view) const { return std::nullopt; }
const Section* File::Find(std::string_view) const { return nullptr; }
common::Result<File> Parse(std::string_view) { return {File{}, common::Error("not implemented")}; }
std::optional<int64_t> ParseInt(std::string_view) { return std::nullopt; }

}  // namespace agent::ini
