#pragma once
// Header-only helpers for the start-up, loop and signal tests (shared by unit_tests and
// thread_tests, which links no support sources): a throw-away agent environment in a temporary
// directory, stand-ins for the framebuffer programs, and a runner for the real binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/records.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "config/config.h"
#include "config/constants.h"
#include "support/build_paths.h"

extern char** environ;

namespace lifecycle_test {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ::chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits up to `limit` for pred; true when it held. The limit is reached only when the awaited
// event never comes, so it is long enough for an emulator on a loaded machine.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A temporary directory laid out like a device: settings, data, wg, stunnel, player and a bin
// directory with stand-ins for fbset and fbi (fbi appends its arguments to fbi.log).
class AgentDir {
 public:
  AgentDir() {
    char tmpl[] = "/tmp/lifecycle-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    for (const char* d : {"settings", "data", "wg", "stunnel", "vistrel", "bin"})
      std::filesystem::create_directory(root_ + "/" + d);
    Spit(Path("bin/fbset"), "#!/bin/sh\necho 'mode \"800x480\"'\n", 0755);
    SetFbiExit(0);
    // Already made, so that showing the ID needs only fbi (a PNG's signature is enough; anything
    // else counts as a damaged image and is rendered again with the real convert, which takes
    // seconds).
    Spit(Path("data/uuid.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "made by the test");
  }
  ~AgentDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  AgentDir(const AgentDir&) = delete;
  AgentDir& operator=(const AgentDir&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Data(const std::string& name) const { return Path("data/" + name); }

  void SetFbiExit(int code) {
    Spit(Path("bin/fbi"),
         "#!/bin/sh\necho \"$@\" >> '" + Path("fbi.log") + "'\nexit " + std::to_string(code) + "\n", 0755);
  }
  bool FbiRan() const { return Exists(Path("fbi.log")); }

  // PATH with the stand-ins first.
  std::string SearchPath() const {
    const char* old = ::getenv("PATH");
    return Path("bin") + ":" + (old ? old : "/usr/bin:/bin");
  }

  // An INI configuration with the given api address and log level.
  std::string Ini(const std::string& api, const std::string& loglevel = "debug",
                  const std::string& data = "") const {
    return "[api]\napi = " + api +
           "\nmedia = media.test\nversion = 3\n"
           "[global]\ntype = kiosk\ngeotype = none\nloglevel = " +
           loglevel +
           "\n"
           "[paths]\nsettings = " +
           Path("settings") + "\ndata = " + (data.empty() ? Path("data") : data) +
           "\ntmp = /tmp\nwg = " + Path("wg") + "\nstunnel = " + Path("stunnel") +
           "\n"
           "[service]\nwireguard = test-wg\nstunnel = test-stunnel\nudp2tcp = test-udp2tcp\n";
  }

 private:
  std::string root_;
};

// A TCP port on 127.0.0.1 where nothing listens (bound and released at once).
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Points the records and fixed values at dir, as a fresh start would find them; short pauses.
inline void ResetAgent(agent::Records& r, const AgentDir& dir, const std::string& api) {
  r.config = agent::ConfigAgent{};
  r.config.API.API = api;
  r.config.API.Media = "media.test";
  r.config.API.Version = 3;
  r.config.Global.Type = "kiosk";
  r.config.Global.LogLevel = "debug";
  r.config.Paths.Settings = dir.Path("settings");
  r.config.Paths.Data = dir.Path("data");
  r.config.Paths.WG = dir.Path("wg");
  r.config.Paths.Stunnel = dir.Path("stunnel");
  r.config.Service = {"test-wg", "test-stunnel", "test-udp2tcp"};
  r.node = model::Node{};
  r.fixed = agent::Constants{};
  r.fixed.cycle_pause = std::chrono::milliseconds(20);
  // The exact rhythm: no spread of the first cycle, no jitter on the pauses.
  r.fixed.start_spread = std::chrono::milliseconds(0);
  r.fixed.pause_jitter = 0;
  r.fixed.repair_pause = std::chrono::milliseconds(1);
  r.fixed.player_dir = dir.Path("vistrel");
  r.fixed.service_manager_address = "unix:path=" + dir.Path("no-manager");
  r.fixed.service_manager_timeout = std::chrono::milliseconds(500);
  r.fixed.tunnel_gateway = "127.0.0.1";
  // The node's files where the configuration puts them, as a start finds them (without its lock:
  // a test that needs the lock takes it).
  r.files = agent::NodeFiles(r.config, r.fixed);
  ::setenv("PATH", dir.SearchPath().c_str(), 1);
}

// Empties both queues and unblocks the signals on the calling thread. A signal task that a
// test's Prepare left running is ended by the test's records when they go.
inline void EndSignalTask() {
  agent::signalsChan.Clear();
  agent::done.Clear();
  // Prepare blocked these on the test's thread; children that later tests fork must not
  // inherit that.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The real agent binary, run with a configuration path; its standard output goes to a file.
class AgentProcess {
 public:
  AgentProcess(const std::string& config_path, const std::string& out_path, const std::string& path_env)
      : out_path_(out_path) {
    // The child truncates these itself, and posix_spawn may return before it has run (it does
    // under qemu-user): a previous run's output must not be read as this one's.
    ::unlink(out_path.c_str());
    ::unlink((out_path + ".err").c_str());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test process itself may have these blocked; the agent starts with the ordinary mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("PATH=", 0) != 0) env_s.emplace_back(*e);
    env_s.push_back("PATH=" + path_env);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = testsupport::kAgentBinary;
    std::string arg = config_path;
    char* argv[] = {bin.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return Slurp(out_path_); }
  std::string Errors() const { return Slurp(out_path_ + ".err"); }
  void Signal(int signo) const { ::kill(pid_, signo); }

  // Waits for the process to end; its exit status, 128 + signal, or -1 after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string out_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The msg value of one log line ("" when the line has none).
inline std::string MsgOf(const std::string& line) {
  const auto at = line.find(" msg=");
  if (at == std::string::npos) return "";
  size_t i = at + 5;
  std::string out;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out.push_back(line[i]);
    }
    return out;
  }
  while (i < line.size() && line[i] != ' ') out.push_back(line[i++]);
  return out;
}

// Messages of all log lines in order.
inline std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) out.push_back(MsgOf(line));
  return out;
}

// The first line whose message is msg, or "".
inline std::string LineOf(const std::string& output, const std::string& msg) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (MsgOf(line) == msg) return line;
  return "";
}

inline int Count(const std::vector<std::string>& msgs, const std::string& msg) {
  int n = 0;
  for (const auto& m : msgs) n += m == msg;
  return n;
}

// Index of the first msg at or after `from`, or -1.
inline int IndexOf(const std::vector<std::string>& msgs, const std::string& msg, int from = 0) {
  for (int i = from; i < static_cast<int>(msgs.size()); ++i)
    if (msgs[i] == msg) return i;
  return -1;
}

}  // namespace lifecycle_test
