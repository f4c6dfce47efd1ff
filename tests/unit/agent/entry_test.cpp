// The binary's own exits: argument count and configuration problems at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "config/build_info.h"
#include "support/build_paths.h"
#include "support/core_process.h"

namespace {

constexpr std::string_view kPlainStamp = "####/##/## ##:##:## ";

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
    std::vector<std::string> argv{testsupport::kAgentBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = coretest::RunProgram(argv);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    ASSERT_TRUE(coretest::StartsWithShape(r.err, kPlainStamp)) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(kPlainStamp.size()), c.want + "\n") << c.name;
  }
}

TEST(Entry, StartingAgentCarriesTheLevelAsWritten) {
  coretest::TempDir dir;
  // Everything the later start-up steps might touch stays in the temporary directory, and the
  // server address is a closed loopback port.
  const std::string d = dir.path();
  const std::string conf =
      dir.Write("agent.ini",
                "[api]\napi = 127.0.0.1:1\n[global]\ntype = media screen\nloglevel = warn\n[paths]\n"
                "settings = " +
                    d + "\ndata = " + d + "\ntmp = " + d + "\nwg = " + d + "\nstunnel = " + d + "\n");
  const std::string line = coretest::FirstLineThenKill({testsupport::kAgentBinary, conf});
  const size_t stamp = coretest::LogTimeLength(line);
  ASSERT_GT(stamp, 0u) << line;
  EXPECT_EQ(line.substr(stamp), std::string(" level=INFO msg=\"Starting agent\" version=") +
                                    VELLAMOR_VERSION + " type=\"media screen\" loglevel=warn package=" +
                                    agent::kPackageVersion + " revision=" + agent::kSourceRevision)
      << line;
}

namespace {

bool AllOf(const std::string& s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string::npos;
}

constexpr const char* kHex = "0123456789abcdef";
constexpr const char* kDigits = "0123456789";

// "~git<12 digits>.<7 hex>" with "+<6 hex>" for a changed tree; tells which through `changed`.
bool IsSnapshotSuffix(const std::string& s, bool& changed) {
  if (s.size() < 24 || s.rfind("~git", 0) != 0 || !AllOf(s.substr(4, 12), kDigits) || s[16] != '.' ||
      !AllOf(s.substr(17, 7), kHex)) {
    return false;
  }
  changed = s.size() > 24;
  return s.size() == 24 || (s.size() == 31 && s[24] == '+' && AllOf(s.substr(25), kHex));
}

}  // namespace

// What the build was made from, as the build found it: a Debian version (a release, or a snapshot
// between two), and 12 digits of a commit (with -dirty for a changed tree); "unknown" for both
// outside git. The package build sets them from the package (tests/box checks that).
TEST(Entry, BuildInfoHasTheShapeOfAVersionAndARevision) {
  const std::string version = agent::kPackageVersion;
  const std::string revision = agent::kSourceRevision;
  if (revision == "unknown") {
    EXPECT_EQ(version, "unknown");
    return;
  }
  const bool dirty = revision.size() == 18 && revision.substr(12) == "-dirty";
  EXPECT_TRUE((revision.size() == 12 || dirty) && AllOf(revision.substr(0, 12), kHex)) << revision;
  const std::string upstream = std::string(VELLAMOR_VERSION) + "-";
  EXPECT_EQ(version.rfind(upstream, 0), 0u) << version;
  const std::size_t git = version.find("~git");
  const std::string release = version.substr(0, git);
  EXPECT_TRUE(!release.empty() && std::isdigit(static_cast<unsigned char>(release[0])) &&
              AllOf(release, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.+:-"))
      << version;
  bool changed = false;
  if (git != std::string::npos) {
    EXPECT_TRUE(IsSnapshotSuffix(version.substr(git), changed)) << version;
    EXPECT_NE(version.find("." + revision.substr(0, 7)), std::string::npos) << version << " " << revision;
  }
  // A changed tree is never taken for its commit, in either value.
  EXPECT_EQ(dirty, changed) << version << " " << revision;
}

// A log reader that goes away (a restarted journal, a closed pipe) must not end the agent.
TEST(Entry, ClosedStandardOutputDoesNotEndTheAgent) {
  coretest::TempDir dir;
  const std::string d = dir.path();
  const std::string conf = dir.Write(
      "agent.ini", "[api]\napi = 127.0.0.1:1\n[global]\nloglevel = debug\n[paths]\nsettings = " + d +
                       "\ndata = " + d + "\nwg = " + d + "\nstunnel = " + d + "\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(testsupport::kAgentBinary, testsupport::kAgentBinary, conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  ::close(fds[0]);  // every record from here on meets a closed pipe
  // Generous: the agent may run under an emulator on a loaded machine.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Polls until `done` holds or the agent ends; the agent's status once it has ended, else -1.
  auto watch = [&](const std::function<bool()>& done) {
    int st = 0;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid, &st, WNOHANG) == pid) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  };
  // Start-up done and the loop running: the first cycle writes the state file.
  const std::string state = d + "/state.json";
  struct stat st {};
  const int early = watch([&] { return ::stat(state.c_str(), &st) == 0; });
  if (early != -1) FAIL() << "agent ended after its standard output closed, status " << early;
  if (::stat(state.c_str(), &st) != 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "agent never reached its loop";
  }
  // The stop's records meet the closed pipe too, from the signal task and the loop.
  ::kill(pid, SIGTERM);
  int status = watch([] { return false; });
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "agent did not stop";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Entry, VersionAndHelpAnswerAndExitZero) {
  const auto version = coretest::RunProgram({testsupport::kAgentBinary, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vellamor-agent ") + VELLAMOR_VERSION + " (package " +
                             agent::kPackageVersion + ", source " + agent::kSourceRevision + ")\n");
  EXPECT_EQ(version.err, "");
  const auto help = coretest::RunProgram({testsupport::kAgentBinary, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: vellamor-agent CONFIG-FILE\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("/etc/vellamor/agent.ini"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  // Any other argument list is as before.
  const auto two = coretest::RunProgram({testsupport::kAgentBinary, "--version", "--help"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("Wrong arguments number"), std::string::npos);
  const auto other = coretest::RunProgram({testsupport::kAgentBinary, "--verbose"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Config problem: stat --verbose: No such file or directory"), std::string::npos);
}

// When standard output is the journal (JOURNAL_STREAM names it), every line carries the <N>
// priority journald reads and strips; without it the lines are byte for byte as before.
TEST(Entry, JournalPrioritiesOnlyWhenStandardOutputIsTheJournal) {
  coretest::TempDir dir;
  const std::string d = dir.path();
  const std::string conf =
      dir.Write("agent.ini", "[api]\napi = 127.0.0.1:1\n[global]\nloglevel = info\n[paths]\nsettings = " + d +
                                 "\ndata = " + d + "\nwg = " + d + "\nstunnel = " + d + "\n");
  const std::string out_path = d + "/out.log";
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(out, &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out, STDOUT_FILENO);
      if (journal) {
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
      } else {
        ::unsetenv("JOURNAL_STREAM");
      }
      ::execl(testsupport::kAgentBinary, testsupport::kAgentBinary, conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out);
    // Until the first cycle has failed to register (an ERROR), then a stop.
    std::string text;
    for (int i = 0; i < 600 && text.find("msg=\"HTTP request failed\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(out_path);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(out_path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::istringstream lines(text);
    int infos = 0, errors = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::string bare = journal ? line.substr(3) : line;
      ASSERT_GT(coretest::LogTimeLength(bare), 0u) << line;
      const bool error = bare.find(" level=ERROR ") != std::string::npos;
      const bool info = bare.find(" level=INFO ") != std::string::npos;
      const bool warn = bare.find(" level=WARN ") != std::string::npos;
      infos += info;
      errors += error;
      if (journal) {
        EXPECT_EQ(line.substr(0, 3), error ? "<3>" : warn ? "<4>" : info ? "<6>" : "<7>") << line;
      }
    }
    EXPECT_GT(infos, 0);
    EXPECT_GT(errors, 0);
  }
}

// What JOURNAL_STREAM names for a child whose standard output and error are two pipes.
enum class Named { Output, Error, OtherFile };

struct JournalRun {
  std::string out;  // standard output up to its first line feed
  std::string err;  // standard error to its end
};

// Runs the agent with the arguments, JOURNAL_STREAM naming `named` as systemd names the journal's
// stream ("device:inode"). Reads standard output up to its first line, then kills the agent and
// reads standard error to its end.
JournalRun RunWithJournal(const std::vector<std::string>& args, Named named, const std::string& other_file) {
  JournalRun r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  std::vector<std::string> argv{testsupport::kAgentBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int target = named == Named::Output  ? STDOUT_FILENO
                       : named == Named::Error ? STDERR_FILENO
                                               : ::open(other_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (target < 0 || ::fstat(target, &st) != 0) ::_exit(126);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid > 0) {
    char buf[512];
    pollfd pfd{out[0], POLLIN, 0};
    // Generous: the agent may run under an emulator on a loaded machine.
    while (r.out.find('\n') == std::string::npos && ::poll(&pfd, 1, 120000) > 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
    }
    r.out = r.out.substr(0, r.out.find('\n') == std::string::npos ? r.out.size() : r.out.find('\n') + 1);
    ::kill(pid, SIGKILL);
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// Start-up errors go to standard error before any configuration is read; when that is the
// journal's stream they carry the ERROR priority journald reads, and only then.
TEST(Entry, StartFailuresCarryTheErrorPriorityWhenStandardErrorIsTheJournal) {
  coretest::TempDir dir;
  const std::string other = dir.Write("other", "");
  const std::string missing = dir.path() + "/none.ini";
  struct Case {
    const char* name;
    Named named;
    std::string prefix;
  };
  const Case cases[] = {
      {"standard error is the journal", Named::Error, "<3>"},
      {"only standard output is", Named::Output, ""},
      {"another file is named", Named::OtherFile, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "Wrong arguments number"},
             {{missing}, "Config problem: stat " + missing + ": No such file or directory"}}) {
      const JournalRun r = RunWithJournal(args, c.named, other);
      EXPECT_EQ(r.out, "");
      ASSERT_EQ(r.err.substr(0, c.prefix.size()), c.prefix) << r.err;
      const std::string rest = r.err.substr(c.prefix.size());
      EXPECT_TRUE(coretest::StartsWithShape(rest, kPlainStamp)) << r.err;
      EXPECT_EQ(rest.substr(std::min(rest.size(), kPlainStamp.size())), text + "\n");
    }
  }
}

// The log's priorities follow standard output itself: JOURNAL_STREAM set, but naming another
// file (standard error, a file left from a parent), leaves every line as it is.
TEST(Entry, JournalPrioritiesFollowStandardOutputNotTheVariable) {
  coretest::TempDir dir;
  const std::string d = dir.path();
  const std::string conf =
      dir.Write("agent.ini", "[api]\napi = 127.0.0.1:1\n[global]\nloglevel = info\n[paths]\nsettings = " + d +
                                 "\ndata = " + d + "\nwg = " + d + "\nstunnel = " + d + "\n");
  struct Case {
    const char* name;
    Named named;
    std::string prefix;
  };
  const Case cases[] = {
      {"standard output is the journal", Named::Output, "<6>"},
      {"standard error is named", Named::Error, ""},
      {"another file is named", Named::OtherFile, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalRun r = RunWithJournal({conf}, c.named, conf);
    ASSERT_EQ(r.out.substr(0, c.prefix.size()), c.prefix) << r.out;
    const std::string bare = r.out.substr(c.prefix.size());
    const size_t stamp = coretest::LogTimeLength(bare);
    ASSERT_GT(stamp, 0u) << r.out;
    const std::string starting = " level=INFO msg=\"Starting agent\" ";
    EXPECT_EQ(bare.substr(stamp, starting.size()), starting) << r.out;
  }
}

}  // namespace
