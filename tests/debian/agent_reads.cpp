// What the agent makes of agent.ini and of a server address, for the test of the maintainer
// scripts' shell library, which must read both the same way.
//   agent_reads get FILE SECTION KEY   prints the key's value; exit 1 when the key is not set,
//                                      2 when the agent refuses the file
//   agent_reads api ADDRESS            exit 0 when the agent takes the address, 1 when not
#include <cstdio>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "config/ini.h"
#include "server/exchange.h"

namespace {

int Get(const char* path, std::string_view section, std::string_view key) {
  auto text = common::ReadFile(path);
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.err().message().c_str());
    return 2;
  }
  auto file = agent::ini::Parse(text.value());
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.err().message().c_str());
    return 2;
  }
  const agent::ini::Section* s = file.value().Find(section);
  const std::optional<std::string> value = s != nullptr ? s->Get(key) : std::nullopt;
  if (!value) return 1;
  std::fwrite(value->data(), 1, value->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "get" && argc == 5) return Get(argv[2], argv[3], argv[4]);
  if (what == "api" && argc == 3) return agent::http::ValidServerAddress(argv[2]) ? 0 : 1;
  std::fprintf(stderr, "usage: agent_reads get FILE SECTION KEY | agent_reads api ADDRESS\n");
  return 64;
}
