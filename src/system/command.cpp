#include "system/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/files.h"

extern char** environ;

namespace agent {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The agent blocks or catches its stop signals for the signal task; a device program must start
// with the ordinary dispositions and an empty mask, or it could not be stopped.
int PrepareAttr(SpawnAttr& attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults)) return rc;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int PrepareActions(SpawnActions& actions, int out_fd, const std::string& dir) {
  auto* a = actions.get();
  // The pipe goes to 1 before 0 and 2 are reopened, whichever numbers the pipe happens to hold.
  if (int rc = ::posix_spawn_file_actions_adddup2(a, out_fd, 1)) return rc;
  if (int rc = ::posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = ::posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0)) return rc;
  if (!dir.empty()) return ::posix_spawn_file_actions_addchdir_np(a, dir.c_str());
  return 0;
}

common::Error WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::ErrnoError("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Error();
    return common::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return common::Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return common::Error("unexpected wait status " + std::to_string(status));
}

std::string SpawnFailure(int rc, const std::string& dir) {
  std::string what = "start bash";
  if (!dir.empty()) what += " in " + dir;
  return what + ": " + std::strerror(rc);
}

}  // namespace

CommandResult RunCommand(const std::string& line, const std::string& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", common::ErrnoError("pipe", errno)};
  ScopedFd read_end(fds[0]);
  ScopedFd write_end(fds[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return {"", common::Error("start bash: cannot prepare the spawn")};
  int rc = PrepareActions(actions, write_end.get(), dir);
  if (rc == 0) rc = PrepareAttr(attr);
  if (rc != 0) return {"", common::Error(SpawnFailure(rc, dir))};

  char arg0[] = "bash";
  char arg1[] = "-c";
  std::string script = line;
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, "bash", actions.get(), attr.get(), argv, environ);
  // Only the child may hold the write end now, so the read below ends when the child is done.
  write_end.Close();
  if (rc != 0) return {"", common::Error(SpawnFailure(rc, dir))};

  std::string out;
  ReadAll(read_end.get(), out);  // a failed read ends the output; the exit status still counts
  read_end.Close();
  return {std::move(out), WaitFor(pid)};
}

std::string ShellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

}  // namespace agent
