// The binary's own exits: argument count and configuration problems at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/core_process.h"

namespace {

// Twenty characters, trailing space included. The length also tells the test where the message
// begins, so the shape has to cover the whole stamp.
constexpr std::string_view kPlainStamp = "####/##/## ##:##:## ";

// Runs the real binary once per case. Comparing everything after the stamp with the wanted text
// plus one line feed also proves that nothing else was printed to stderr.
TEST(Entry, StartFailuresEndWithStatusOne) {
  coretest::TempDir dir;
  const std::string bad = dir.Write("bad.ini", "[global]\ntype = t\n[api\n");
  const std::string missing = dir.path() + "/none.ini";
  const std::string subdir = dir.path() + "/conf.d";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"no argument", {}, "Wrong arguments number"},
      {"two arguments", {bad, bad}, "Wrong arguments number"},
      {"empty argument", {""}, "Config problem: stat : No such file or directory"},
      {"missing path", {missing}, "Config problem: stat " + missing + ": No such file or directory"},
      {"directory", {subdir}, "Fail to read " + subdir + ": read " + subdir + ": Is a directory"},
      {"syntax error", {bad}, "Fail to read " + bad + ": line 3: section name without closing bracket"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{AGENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = coretest::RunProgram(argv);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Has to be fatal: substr throws when stderr is shorter than the stamp.
    ASSERT_TRUE(coretest::StartsWithShape(r.err, kPlainStamp)) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(kPlainStamp.size()), c.want + "\n") << c.name;
  }
}

TEST(Entry, StartingAgentCarriesTheLevelAsWritten) {
  coretest::TempDir dir;
  // Everything the later start-up steps might touch stays in the temporary directory, and the
  // server address is a closed loopback port.
  const std::string d = dir.path();
  // The type holds a space, so the log line must quote it, while warn stays bare. The line is
  // expected at INFO even though the configured level is warn.
  const std::string conf = dir.Write(
      "agent.ini", "[api]\napi = 127.0.0.1:1\n[global]\ntype = media screen\nloglevel = warn\n[paths]\n"
                   "settings = " + d + "\ndata = " + d + "\ntmp = " + d + "\nwg = " + d +
                   "\nstunnel = " + d + "\n");
  const std::string line = coretest::FirstLineThenKill({AGENT_BINARY, conf});
  const size_t stamp = coretest::LogTimeLength(line);
  // A length of 0 means no time was found at the start of the line.
  ASSERT_GT(stamp, 0u) << line;
  EXPECT_EQ(line.substr(stamp),
            " level=INFO msg=\"Starting agent\" version=2.0.2 type=\"media screen\" loglevel=warn")
      << line;
}

}  // namespace
