// The binary's operator commands and its refusals at start: --check-config answers as a start
// would and writes nothing, --set-server points a stopped, registered node at a server, and a
// start refuses a node that another agent holds or whose data directory is missing.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent/state.h"
#include "config/config.h"
#include "files/node_lock.h"
#include "model/json.h"
#include "support/build_paths.h"
#include "support/core_process.h"
#include "support/local_fs.h"
#include "support/node_files_env.h"

namespace {

constexpr std::string_view kPlainStamp = "####/##/## ##:##:## ";

// Every entry under a directory with what a write would change: type, bits, size, inode and
// modification time.
std::map<std::string, std::string> g_tree;
int Note(const char* path, const struct stat* st, int, struct FTW*) {
  g_tree[path] = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                 std::to_string(st->st_ino) + " " + std::to_string(st->st_mtim.tv_sec) + "." +
                 std::to_string(st->st_mtim.tv_nsec);
  return 0;
}
std::map<std::string, std::string> Tree(const std::string& root) {
  g_tree.clear();
  ::nftw(root.c_str(), Note, 16, FTW_PHYS);
  return g_tree;
}

// What follows the stamp of a plain start-up line; "<no stamp>" when there is none.
std::string Plain(const std::string& err) {
  if (!coretest::StartsWithShape(err, kPlainStamp)) return "<no stamp: " + err + ">";
  return err.substr(kPlainStamp.size());
}

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"settings", "data", "wg", "stunnel"}) ::mkdir((dir / d).c_str(), 0700);
  }
  std::string Ini(const std::string& api, const std::string& data) const {
    return "[api]\napi = " + api + "\n[global]\nloglevel = info\n[paths]\nsettings = " + dir / "settings" +
           "\ndata = " + data + "\nwg = " + dir / "wg" + "\nstunnel = " + dir / "stunnel" + "\n";
  }
  std::string Config(const std::string& api = "127.0.0.1:1") const {
    return dir.Write("agent.ini", Ini(api, dir / "data"));
  }
  coretest::ChildResult Agent(std::vector<std::string> args) const {
    args.insert(args.begin(), testsupport::kAgentBinary);
    return coretest::RunProgram(args);
  }
  // A registered node's state file, as the agent writes it.
  model::Node Registered(model::NodeStatus status, const std::string& api) const {
    model::Node node;
    node.UUID = "0190a5e4-7c2b-7def-8a3b-0123456789ab";
    node.Token = "abcdefghijklmnopqrstuvwxy";
    node.Api = api;
    node.Status = status;
    node.Type = "screen";
    node.WG.Local.Address = "10.100.0.2/32";
    agent::ConfigAgent cfg;
    cfg.Paths.Data = dir / "data";
    agent::StateDump(testsupport::FilesOf(cfg), node);
    return node;
  }
  coretest::TempDir dir;
};

// A process that holds the node lock of `data` until it is killed; its pid.
pid_t HoldLock(const std::string& data) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((data + "/agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "y", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  char said = 0;
  const bool held = holder > 0 && ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  return held ? holder : -1;
}

void EndProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The check answers exactly as a start does: the same plain line on standard error (the line
// number of a syntax error included) and the same exit status, for the file and for the data
// directory and node lock it names; and it writes nothing, not even for a file a start would take
// (a start makes the lock, the list, the identity). A start that refuses says nothing on standard
// output: no "Starting agent" before its refusal.
TEST_F(OperatorTest, CheckConfigAnswersAsAStartAndWritesNothing) {
  const std::string good = Config();
  const std::string broken = dir.Write("broken.ini", Ini("127.0.0.1:1", dir / "data") + "[service\n");
  const std::string stray = dir.Write("stray.ini", "[api]\napi = x\nthis is no setting\n");
  const std::string subdir = dir / "conf.d";
  ::mkdir(subdir.c_str(), 0755);
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Write("big.ini", Ini("127.0.0.1:1", dir / "data") + std::string(1 << 20, '#'));
  const std::string gone = dir.Write("gone.ini", Ini("127.0.0.1:1", dir / "gone"));
  ::mkdir((dir / "open").c_str(), 0700);
  ::chmod((dir / "open").c_str(), 0777);
  const std::string open = dir.Write("open.ini", Ini("127.0.0.1:1", dir / "open"));
  ::mkdir((dir / "held").c_str(), 0700);
  const std::string held = dir.Write("held.ini", Ini("127.0.0.1:1", dir / "held"));
  const pid_t holder = HoldLock(dir / "held");
  ASSERT_GT(holder, 0);
  ::unsetenv("MAINPID");
  const std::string rule =
      "; the data directory and every directory above it must belong to " +
      std::string(::geteuid() == 0 ? "root" : "root or uid " + std::to_string(::geteuid())) +
      " and be writable by no other user\n";
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string err;  // after the stamp
  };
  const Case cases[] = {
      {"missing file", dir / "none.ini", 1,
       "Config problem: stat " + dir / "none.ini" + ": No such file or directory\n"},
      {"empty path", "", 1, "Config problem: stat : No such file or directory\n"},
      {"directory", subdir, 1, "Fail to read " + subdir + ": read " + subdir + ": Is a directory\n"},
      {"FIFO", fifo, 1, "Fail to read " + fifo + ": " + fifo + " is a FIFO, not a regular file\n"},
      {"past the size cap", big, 1,
       "Fail to read " + big + ": " + big + " is over 1048576 bytes: too large for a configuration file\n"},
      {"unclosed section", broken, 1,
       "Fail to read " + broken + ": line 10: section name without closing bracket\n"},
      {"line without =", stray, 1, "Fail to read " + stray + ": line 3: "},
      {"missing data directory", gone, 1,
       "Data directory problem: stat " + dir / "gone" + ": No such file or directory\n"},
      {"data directory others can write", open, 1,
       "Data directory problem: " + dir / "open" + " is writable by its group and others (mode 0777)" + rule},
      {"node held by another process", held, 1,
       "Agent already running: pid " + std::to_string(holder) + " holds " + dir / "held/agent.lock\n"},
      {"good file", good, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Tree(dir.path());
    const auto check = Agent({"--check-config", c.path});
    EXPECT_EQ(Tree(dir.path()), before);  // nothing made, nothing written
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.out, "");
    if (c.status == 0) {
      EXPECT_EQ(check.err, "");
      continue;
    }
    EXPECT_EQ(Plain(check.err).substr(0, c.err.size()), c.err);
    // A start with the same file: the same line, the same status, nothing before it.
    const auto start = Agent({c.path});
    EXPECT_EQ(start.status, check.status);
    EXPECT_EQ(Plain(start.err), Plain(check.err));
    EXPECT_EQ(start.out, "");
  }
  EndProcess(holder);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check-config"}, std::vector<std::string>{"--check-config", good, good}}) {
    const auto wrong = Agent(args);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(Plain(wrong.err), "Wrong arguments number\n");
  }
}

// Beside the running agent, the check of its own file passes: its lock is no refusal. Under
// systemd the reload's check gets the agent's pid in MAINPID, and that decides; run by hand, the
// agent started with the same file (however it is named) is the one. Another file naming the same
// data directory is another agent's, which a start would meet as "Agent already running".
TEST_F(OperatorTest, CheckConfigBesideTheAgentItReloads) {
  const std::string conf = Config();
  const std::string copy = dir.Write("copy.ini", testsupport::ReadAll(conf));
  ASSERT_EQ(::symlink(conf.c_str(), (dir / "link.ini").c_str()), 0);
  const std::string lock_path = dir / "data/agent.lock";
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::execl(testsupport::kAgentBinary, testsupport::kAgentBinary, conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Generous: the agent may run under an emulator on a loaded machine.
  bool locked = false;
  for (int i = 0; i < 1200 && !locked; ++i) {
    locked = testsupport::ReadAll(lock_path) == std::to_string(agent) + "\n";
    if (!locked) ::usleep(100 * 1000);
  }
  ASSERT_TRUE(locked) << testsupport::ReadAll(lock_path);
  const std::string busy =
      "Agent already running: pid " + std::to_string(agent) + " holds " + lock_path + "\n";
  struct Case {
    const char* name;
    std::string main_pid;  // "" for none
    std::string path;
    std::string err;  // "" for a pass
  };
  const Case cases[] = {
      {"the unit's reload of it", std::to_string(agent), conf, ""},
      {"the unit's reload of another agent", std::to_string(::getpid()), conf, busy},
      {"by hand, its own file", "", conf, ""},
      {"by hand, its own file through a link", "", dir / "link.ini", ""},
      {"by hand, another file naming its data directory", "", copy, busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.main_pid.empty())
      ::unsetenv("MAINPID");
    else
      ::setenv("MAINPID", c.main_pid.c_str(), 1);
    const auto check = Agent({"--check-config", c.path});
    EXPECT_EQ(check.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(c.err.empty() ? check.err : Plain(check.err), c.err);
    EXPECT_EQ(check.out, "");
  }
  ::unsetenv("MAINPID");
  ::kill(agent, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A start never makes its data directory (it would make a new node every time) and never runs
// beside another agent: it refuses before it touches a file.
TEST_F(OperatorTest, AStartRefusesWithoutItsDataDirectoryOrBesideAnotherAgent) {
  const std::string missing = dir.Write("missing.ini", Ini("127.0.0.1:1", dir / "gone"));
  auto before = Tree(dir.path());
  auto r = Agent({missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Plain(r.err), "Data directory problem: stat " + dir / "gone" + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");  // refused before "Starting agent"
  EXPECT_EQ(Tree(dir.path()), before);

  // Another process holds the node: the kernel names it, whatever the file says.
  const std::string conf = Config();
  const std::string lock_path = dir / "data/agent.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "y", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  before = Tree(dir.path());
  r = Agent({conf});
  const auto after = Tree(dir.path());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Plain(r.err),
            "Agent already running: pid " + std::to_string(holder) + " holds " + lock_path + "\n");
  EXPECT_EQ(after, before);
  EXPECT_EQ(r.out, "");  // refused before "Starting agent"
}

TEST_F(OperatorTest, SetServerRefusesWhatEveryOtherWayInRefuses) {
  const std::string conf = Config();
  Registered(model::ACTIVATED, "old.example.net:8443");
  const std::string state = testsupport::ReadAll(dir / "data/state.json");
  struct Case {
    std::string address, why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"new.example.net/evil", "\"new.example.net/evil\" is not a host or host:port"},
      {"new.example.net:99999", "\"new.example.net:99999\" is not a host or host:port"},
      {"https://new.example.net", "\"https://new.example.net\" is not a host or host:port"},
      {"new example", "\"new example\" is not a host or host:port"},
      {"[2001:db8::1", "\"[2001:db8::1\" is not a host or host:port"},
      {"new.example.net\nWATCHDOG=trigger", ""},  // a control character: refused for it
  };
  const auto before = Tree(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = Agent({"--set-server", c.address, conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Plain(r.err).rfind("Server address refused: " + c.why, 0), 0u) << r.err;
  }
  EXPECT_EQ(Tree(dir.path()), before);
  EXPECT_EQ(testsupport::ReadAll(dir / "data/state.json"), state);
}

TEST_F(OperatorTest, SetServerPointsARegisteredNodeAtTheServer) {
  const std::string conf = Config("old.example.net:8443");
  for (model::NodeStatus status : {model::WAITING, model::ACTIVATED, model::BANNED}) {
    SCOPED_TRACE(status);
    model::Node node = Registered(status, "old.example.net:8443");
    const auto r = Agent({"--set-server", "new.example.net:8443", conf});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The agent's own form, with the address alone changed.
    node.Api = "new.example.net:8443";
    EXPECT_EQ(testsupport::ReadAll(dir / "data/state.json"), model::EncodeIndented(node).value());
    EXPECT_EQ(testsupport::ModeOf(dir / "data/state.json"), 0600);
    EXPECT_EQ(testsupport::ReadAll(dir / "data/answered-server"), "new.example.net:8443\n");
    EXPECT_EQ(testsupport::ModeOf(dir / "data/answered-server"), 0600);
    // Listed, so that a purge takes them; no temporary file is left.
    const std::string listed = testsupport::ReadAll(dir / "data/created-files");
    for (const char* name : {"agent.lock", "answered-server", "state.json"})
      EXPECT_NE(listed.find(dir / "data" + "/" + name + "\n"), std::string::npos) << name << " in " << listed;
    for (const auto& name : testsupport::ListDir(dir / "data"))
      EXPECT_EQ(name.find(".new."), std::string::npos) << name;
    // It says what it did, and that agent.ini still names the old server.
    EXPECT_NE(r.out.find(dir / "data/state.json: api new.example.net:8443 (was old.example.net:8443)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(dir / "data/answered-server: new.example.net:8443"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(conf + " still names old.example.net:8443"), std::string::npos) << r.out;
  }
}

TEST_F(OperatorTest, SetServerChangesNothingItCannotStandBy) {
  const std::string conf = Config();
  struct Case {
    const char* name;
    std::string state;  // state.json, "" for none
    std::string said;   // the start of the message after the stamp
  };
  const Case cases[] = {
      {"no state file", "",
       "Node not registered: no " + dir / "data/state.json" +
           "; until it registers, the server it uses is [api] api in " + conf},
      {"not registered", "{\"status\": 1, \"api\": \"old.example.net\"}",
       "Node not registered (status SETUPPED); until it registers, the server it uses is [api] api in " +
           conf},
      {"damaged", "{\"status\": 6, \"api\": ", "State file problem: " + dir / "data/state.json" + ": "},
      {"wrong kind", "{\"status\": 6, \"api\": 7}", "State file problem: " + dir / "data/state.json" + ": "},
      {"unknown status", "{\"status\": 9, \"api\": \"old.example.net\"}",
       "State file problem: " + dir / "data/state.json" + ": status 9 is no known status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "data/state.json").c_str());
    if (!c.state.empty()) testsupport::WriteAll(dir / "data/state.json", c.state, 0600);
    const auto r = Agent({"--set-server", "new.example.net", conf});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Plain(r.err).rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(testsupport::ReadAll(dir / "data/state.json"), c.state.empty() ? "<missing>" : c.state);
    EXPECT_EQ(testsupport::ReadAll(dir / "data/answered-server"), "<missing>");
  }
}

// A running agent writes the state file at every change of status: the command refuses, names
// it, and says to stop it first.
TEST_F(OperatorTest, SetServerRefusesBesideARunningAgent) {
  const std::string conf = Config();
  Registered(model::ACTIVATED, "old.example.net:8443");
  const std::string state = testsupport::ReadAll(dir / "data/state.json");
  agent::NodeLock running;
  ASSERT_EQ(running.Take(dir / "data/agent.lock").outcome, agent::LockAttempt::Outcome::kHeld);
  const auto r = Agent({"--set-server", "new.example.net", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Plain(r.err), "Agent running: pid " + std::to_string(::getpid()) + " holds " +
                              dir / "data/agent.lock" +
                              "; stop it first (systemctl stop vellamor-agent), then run this again\n");
  EXPECT_EQ(testsupport::ReadAll(dir / "data/state.json"), state);
  EXPECT_EQ(testsupport::ReadAll(dir / "data/answered-server"), "<missing>");
}

TEST_F(OperatorTest, HelpNamesTheOperatorCommands) {
  const auto help = Agent({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* want : {"--check-config CONFIG-FILE", "--set-server HOST[:PORT] CONFIG-FILE"})
    EXPECT_NE(help.out.find(want), std::string::npos) << help.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--set-server", "x"}, std::vector<std::string>{"--set-server"}}) {
    const auto wrong = Agent(args);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(Plain(wrong.err), "Wrong arguments number\n");
  }
}

}  // namespace
