#pragma once
// INI reader of our own: "[section]", "key = value", '#' and ';' comment lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace agent::ini {

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // in file order
  // Last value given for key, if any.
  std::optional<std::string> Get(std::string_view key) const;
};

struct File {
  std::vector<Section> sections;  // keys before any section header go to a section named ""
  const Section* Find(std::string_view name) const;
};

// Parse error names the line number.
common::Result<File> Parse(std::string_view text);

// Signed 64-bit integer: decimal, 0x, 0o, 0b or leading 0 (octal), optional sign.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace agent::ini
