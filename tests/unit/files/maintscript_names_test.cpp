// The maintainer scripts' names of the node's files, as the build writes them from the table,
// against the table the agent itself uses: a purge must name exactly the files the agent makes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "files/node_file.h"

namespace {

// "name=value" and "name='value'" lines; comments and blank lines skipped.
std::map<std::string, std::string> ReadFragment(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not an assignment: " << line;
      continue;
    }
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
      value = value.substr(1, value.size() - 2);
    EXPECT_TRUE(vars.emplace(line.substr(0, eq), value).second) << "set twice: " << line;
  }
  return vars;
}

struct Named {
  const char* id;
  agent::NodeFile file;
};

constexpr Named kIds[] = {
#define NODE_FILE(id, place, name, mode, secret, rendered, purge) {#id, agent::NodeFile::k##id},
#include "files/node_files.def"
#undef NODE_FILE
};

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + " " + b; }

TEST(MaintscriptNames, TheFragmentNamesTheTablesFilesAndNoOther) {
  const auto vars = ReadFragment(VELLAMOR_MAINTSCRIPT_NAMES);
  ASSERT_FALSE(vars.empty()) << VELLAMOR_MAINTSCRIPT_NAMES;
  std::map<agent::Place, std::string> by_place;
  std::string by_name, listed, rendered;
  size_t files = 0;
  for (const Named& n : kIds) {
    const agent::FileEntry& entry = agent::EntryOf(n.file);
    const auto it = vars.find(std::string("vl_file_") + n.id);
    ASSERT_NE(it, vars.end()) << n.id;
    EXPECT_EQ(it->second, entry.name) << n.id;
    ++files;
    by_place[entry.place] = Join(by_place[entry.place], entry.name);
    (entry.purge == agent::Purge::kByName ? by_name : listed) =
        Join(entry.purge == agent::Purge::kByName ? by_name : listed, entry.name);
    if (entry.rendered) rendered = Join(rendered, entry.name);
  }
  EXPECT_EQ(files, agent::AllNodeFiles().size());
  size_t named = 0;
  for (const auto& [var, value] : vars)
    if (var.rfind("vl_file_", 0) == 0) ++named;
  EXPECT_EQ(named, files);
  EXPECT_EQ(vars.at("vl_files_data"), by_place[agent::Place::kData]);
  EXPECT_EQ(vars.at("vl_files_wg"), by_place[agent::Place::kWG]);
  EXPECT_EQ(vars.at("vl_files_stunnel"), by_place[agent::Place::kStunnel]);
  EXPECT_EQ(vars.at("vl_files_player"), by_place[agent::Place::kPlayer]);
  EXPECT_EQ(vars.at("vl_files_by_name"), by_name);
  EXPECT_EQ(vars.at("vl_files_listed"), listed);
  EXPECT_EQ(vars.at("vl_files_rendered"), rendered);
}

// The names the scripts get must stay plain words in sh: no quoting, globbing or splitting.
TEST(MaintscriptNames, EveryNameIsSafeInAShellWord) {
  for (const agent::FileEntry& entry : agent::AllNodeFiles()) {
    const std::string name = entry.name;
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"), std::string::npos) << name;
    EXPECT_NE(name[0], '.') << name;
  }
}

}  // namespace
