// The one owner of the agent's programs: only its own thread starts or reaps them, each carries
// the marker of its run, and at the stop only what they left is ended, TERM first.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "support/devfiles_env.h"
#include "support/local_fs.h"
#include "support/log_capture.h"
#include "support/process_group.h"
#include "system/processes.h"
#include "system/programs.h"

extern char** environ;

namespace {

using testsupport::ReadAll;
using testsupport::ReadPid;
using testsupport::TempDir;
using namespace std::chrono_literals;

const agent::CommandLimits kPlenty{"test-program", 10min, 4096};

bool WaitFor(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Running: there, and not a zombie.
bool Running(pid_t pid) {
  const auto p = agent::ReadProcess(pid);
  return pid > 0 && p && !p->ended();
}
bool Zombie(pid_t pid) {
  const auto p = agent::ReadProcess(pid);
  return p && p->ended();
}

TEST(Programs, OffItsOwnThreadNothingRunsNorIsReapedNorEnded) {
  TempDir dir;
  agent::Programs programs;
  testsupport::LogCapture cap;
  agent::CommandResult res;
  common::Error reaped, ended;
  std::thread other([&] {
    res = programs.Run("touch ran", {"fbi", 10min, 4096}, dir.path());
    reaped = programs.ReapEnded();
    ended = programs.EndAll(0ms);
  });
  other.join();
  EXPECT_EQ(res.err.message(), "not started: programs run on the main task only");
  EXPECT_FALSE(res.err.stopped());
  EXPECT_EQ(reaped.message(), "not reaped: programs are reaped on the main task only");
  EXPECT_EQ(ended.message(), "not ended: programs are ended on the main task only");
  EXPECT_EQ(ReadAll(dir / "ran"), "<missing>");
  const auto records = cap.Records();
  ASSERT_EQ(records.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {{"run", "fbi"}, {"reap", ""}, {"end", ""}};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].msg, "Programs used off the main task");
    EXPECT_EQ(records[i].level, agent::log::Level::Error);
    EXPECT_EQ(records[i].Get("call"), want[i].first);
    EXPECT_EQ(records[i].Get("program"), want[i].second);
  }
  // On its own thread the same owner runs it.
  ASSERT_FALSE(programs.Run("touch ran", {"fbi", 10min, 4096}, dir.path()).err);
  EXPECT_EQ(ReadAll(dir / "ran"), "");
}

// The marker is the run's own: one entry, whatever the environment held under its name, and
// another owner's differs.
TEST(Programs, EveryProgramCarriesTheMarkerOfItsRun) {
  testsupport::ScopedEnv forged(agent::kProgramMarker, "forged-by-a-wrapper");
  agent::Programs first, second;
  const std::string line =
      std::string("env | grep -c '^") + agent::kProgramMarker + "='; printenv " + agent::kProgramMarker;
  const auto a = first.Run(line, kPlenty);
  const auto b = second.Run(line, kPlenty);
  ASSERT_FALSE(a.err) << a.err.message();
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(a.output.substr(0, 2), "1\n");
  const std::string marker = a.output.substr(2);
  EXPECT_EQ(marker.size(), 33u) << marker;  // 32 hex digits and the line feed
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), 32u) << marker;
  EXPECT_NE(b.output.substr(2), marker);
  EXPECT_EQ(first.Run("printenv " + std::string(agent::kProgramMarker), kPlenty).output, marker);
}

// A process as a wrapper shell leaves its children to the program it execs: spawned before the
// owner is made, its output away from the test's.
pid_t SpawnInherited(const std::string& dir, const std::string& script) {
  const std::string line = "cd " + agent::ShellQuote(dir) + " && exec >/dev/null 2>&1 && " + script;
  char a0[] = "bash", a1[] = "-c";
  std::string body = line;
  char* argv[] = {a0, a1, body.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// What the agent-like process found, one "name value" a line, for the test's own process.
class Findings {
 public:
  void Put(const std::string& name, const std::string& value) { text_ << name << ' ' << value << '\n'; }
  void Put(const std::string& name, bool value) { Put(name, std::string(value ? "yes" : "no")); }
  bool Write(const std::string& path) const {
    std::ofstream out(path);
    out << text_.str();
    return static_cast<bool>(out);
  }
  static std::map<std::string, std::string> Read(const std::string& path) {
    std::map<std::string, std::string> got;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) got[line.substr(0, space)] = line.substr(space + 1);
    }
    return got;
  }

 private:
  std::ostringstream text_;
};

// The agent as it runs under a wrapper shell (`bash -c 'sleep 1000 & exec agent ...'`), in a
// child process that, like the agent's main, is the subreaper of what it starts. Its inherited
// children, and what they leave behind later, are never signalled or reaped; what its program
// left (a viewer that ends on TERM, one that ignores it, one that dropped its environment, a
// brief child) is reaped once ended and, at the stop, sent TERM and then killed.
TEST(Programs, OnlyWhatItsProgramsLeftIsReapedAndEnded) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "brief.fifo").c_str(), 0600), 0);
  const std::string findings = dir / "findings";
  const int code = testsupport::RunInChild([&]() -> int {
    if (agent::BecomeSubreaper()) return 2;
    Findings f;
    // Before the owner: a sleeper, one that hands an orphan to this process once the owner is
    // there, and one that ends at once.
    SpawnInherited(dir.path(), "echo $$ > inherited.pid; exec sleep 1000");
    SpawnInherited(dir.path(),
                   "until [ -e owner.made ]; do sleep 0.01; done; "
                   "bash -c 'sleep 1000 & echo $! > inherited-orphan.pid'; exec sleep 1000");
    SpawnInherited(dir.path(), "echo $$ > inherited-brief.pid");
    if (!WaitFor(
            [&] { return ReadPid(dir / "inherited.pid") > 0 && ReadPid(dir / "inherited-brief.pid") > 0; }))
      return 3;
    agent::Programs programs;
    testsupport::WriteAll(dir / "owner.made", "");
    testsupport::LogCapture cap;
    const auto res = programs.Run(
        "setsid sh -c 'trap \"echo term > termed; exit 0\" TERM; echo $$ > viewer.pid; "
        "while :; do sleep 0.05; done' & "
        "setsid sh -c 'trap \"\" TERM; echo $$ > stubborn.pid; exec sleep 1000' & "
        "env -i PATH=/usr/bin:/bin sh -c 'echo $$ > bare.pid; exec sleep 1000' & "
        "sh -c 'echo $$ > brief.pid; read x < brief.fifo' & "
        "echo shown",
        {"fbi", 10min, 4096}, dir.path());
    f.Put("run", res.output + res.err.message());
    const std::vector<std::string> left = {"viewer", "stubborn", "bare", "brief"};
    std::map<std::string, pid_t> pid;
    const bool all = WaitFor([&] {
      for (const auto& n : left) pid[n] = ReadPid(dir / (n + ".pid"));
      pid["inherited"] = ReadPid(dir / "inherited.pid");
      pid["inherited-orphan"] = ReadPid(dir / "inherited-orphan.pid");
      pid["inherited-brief"] = ReadPid(dir / "inherited-brief.pid");
      for (const auto& [n, p] : pid)
        if (p <= 0) return false;
      // All of them handed to this process, the inherited one's orphan too.
      for (const char* n : {"viewer", "stubborn", "bare", "brief", "inherited-orphan"}) {
        const auto p = agent::ReadProcess(pid[n]);
        if (!p || p->ppid != ::getpid()) return false;
      }
      return Zombie(pid["inherited-brief"]);
    });
    f.Put("all-started", all);
    // The brief child ends: reaped, as what the programs left; the inherited one stays a zombie.
    { std::ofstream(dir / "brief.fifo") << "end\n"; }
    f.Put("brief-ended", WaitFor([&] { return !Running(pid["brief"]); }));
    f.Put("reap", programs.ReapEnded().message());
    f.Put("brief-reaped", !agent::ReadProcess(pid["brief"]).has_value());
    f.Put("inherited-brief-kept", Zombie(pid["inherited-brief"]));
    // The stop.
    cap.Clear();
    f.Put("end", programs.EndAll(3s).message());
    f.Put("viewer-termed", ReadAll(dir / "termed") == "term\n");
    for (const char* n : {"viewer", "stubborn", "bare"})
      f.Put(std::string(n) + "-gone", !agent::ReadProcess(pid[n]).has_value());
    for (const char* n : {"inherited", "inherited-orphan"})
      f.Put(std::string(n) + "-running", Running(pid[n]));
    f.Put("inherited-brief-kept-at-end", Zombie(pid["inherited-brief"]));
    const auto told = cap.Find("Programs left running ended");
    f.Put("told", told ? told->Get("terminated") + "/" + told->Get("killed") : "<none>");
    f.Put("records", std::to_string(cap.Records().size()));
    return f.Write(findings) ? 0 : 4;
  });
  // The inherited ones outlive the child; nobody else ends them.
  for (const char* n : {"inherited", "inherited-orphan", "viewer", "stubborn", "bare"})
    if (const pid_t p = ReadPid(dir / (std::string(n) + ".pid")); p > 0) ::kill(p, SIGKILL);
  // Under qemu-user the child cannot become a subreaper: nothing of this can be shown there.
  if (code == 2) GTEST_SKIP() << "this process cannot become a child subreaper here";
  ASSERT_EQ(code, 0);
  const auto got = Findings::Read(findings);
  const std::map<std::string, std::string> want = {
      {"run", "shown"},
      {"all-started", "yes"},
      {"brief-ended", "yes"},
      {"reap", ""},
      {"brief-reaped", "yes"},
      {"inherited-brief-kept", "yes"},
      {"end", ""},
      {"viewer-termed", "yes"},
      {"viewer-gone", "yes"},
      {"stubborn-gone", "yes"},
      {"bare-gone", "yes"},
      {"inherited-running", "yes"},
      {"inherited-orphan-running", "yes"},
      {"inherited-brief-kept-at-end", "yes"},
      // TERM to the three and the viewer's sleep, whichever of those were there at that moment;
      // the kill only for what ignored it.
      {"records", "1"},
  };
  for (const auto& [name, value] : want)
    EXPECT_EQ(got.count(name) ? got.at(name) : "<missing>", value) << name;
  ASSERT_TRUE(got.count("told"));
  const std::string told = got.at("told");
  const size_t slash = told.find('/');
  ASSERT_NE(slash, std::string::npos) << told;
  EXPECT_GE(std::stoi(told.substr(0, slash)), 3) << told;
  EXPECT_GE(std::stoi(told.substr(slash + 1)), 1) << told;  // the stubborn one at least
  EXPECT_LE(std::stoi(told.substr(slash + 1)), 2) << told;  // never the viewer, which ended on TERM
}

// Nothing left by the programs: the stop ends nothing, waits for no grace and says nothing.
TEST(Programs, AStopWithNothingLeftIsQuiet) {
  agent::Programs programs;
  ASSERT_FALSE(programs.Run("true", kPlenty).err);
  testsupport::LogCapture cap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(programs.EndAll(10min));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
  EXPECT_TRUE(cap.Records().empty());
}

}  // namespace
