#include "system/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "log/log.h"
#include "system/files.h"
#include "system/processes.h"
#include "system/programs.h"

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
// with the ordinary dispositions and an empty mask, or it could not be stopped. It leads a process
// group of its own, so that a time-out ends everything it started with it.
int PrepareAttr(SpawnAttr& attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults)) return rc;
  if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0)) return rc;
  return ::posix_spawnattr_setflags(attr.get(),
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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

std::string SpawnFailure(int rc, const std::string& dir) {
  std::string what = "start bash";
  if (!dir.empty()) what += " in " + dir;
  return what + ": " + std::strerror(rc);
}

// How bash ended, as the error value: nothing for status 0.
common::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Error();
    return common::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return common::Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return common::Error("unexpected wait status " + std::to_string(status));
}

// Reaps bash if it has ended. False while it runs; a failed wait ends the waiting with its error.
bool Reaped(pid_t pid, int& status, common::Error& err) {
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      err = ExitError(status);
      return true;
    }
    if (got == 0) return false;
    if (errno != EINTR) {
      err = common::ErrnoError("wait", errno);
      return true;
    }
  }
}

// The captured output: its head up to the cap; whatever comes after it is read and dropped, so
// that a program that writes without end never waits on a full pipe nor fills the agent's memory.
class Capture {
 public:
  explicit Capture(size_t cap) : cap_(cap) {}
  // Reads at most `budget` bytes of what the non-blocking pipe holds now. False at end of file or
  // on a failed read, which ends the output; the exit status still counts.
  bool ReadSome(int fd, size_t budget) {
    while (budget > 0) {
      const ssize_t n = ::read(fd, buf_, std::min(budget, sizeof buf_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) return false;
      const auto got = static_cast<size_t>(n);
      if (out_.size() < cap_) out_.append(buf_, std::min(got, cap_ - out_.size()));
      budget -= got;
    }
    return true;
  }
  std::string Take() { return std::move(out_); }

 private:
  size_t cap_;
  std::string out_;
  char buf_[65536];
};

// Bytes read between two looks at the clock and at bash, while output keeps coming.
constexpr size_t kReadSlice = size_t{1} << 20;
// Without a process descriptor (an older kernel) the end of bash is looked for this often.
constexpr std::chrono::milliseconds kExitPollInterval{50};

int PollTimeout(std::chrono::steady_clock::duration left, bool exit_seen_by_poll, bool stop_seen_by_poll) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  if (!exit_seen_by_poll) ms = std::min(ms, kExitPollInterval);
  if (!stop_seen_by_poll) ms = std::min(ms, common::kStopLookInterval);
  return static_cast<int>(std::min<int64_t>(ms.count(), INT_MAX));
}

// Everything goes: bash and what it started, also what left its group or session, then the
// group itself for anything in it that the tree did not show (a daemon whose parent had ended).
// The pid itself as well, in case the child has not yet made its group (under emulation the
// spawn returns early). Bash is not reaped before the group kill, so its number stays its own.
void KillAll(pid_t pid) {
  KillProcessTree(pid);
  (void)::kill(-pid, SIGKILL);  // ESRCH: nothing left to kill
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool StopRequested(const common::Stop* stop) { return stop != nullptr && stop->requested(); }

}  // namespace

CommandResult Programs::Execute(const std::string& line, const CommandLimits& limits, const std::string& dir,
                                char* const envp[]) {
  if (StopRequested(stop_)) return {"", common::Error::Stopped("not started: the agent stops")};
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", common::ErrnoError("pipe", errno)};
  ScopedFd read_end(fds[0]);
  ScopedFd write_end(fds[1]);
  // Only our end waits without blocking: the program's standard output stays an ordinary one.
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return {"", common::ErrnoError("pipe", errno)};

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
  rc = ::posix_spawnp(&pid, "bash", actions.get(), attr.get(), argv, envp);
  // Only the child may hold the write end now, so the pipe ends when the child and everything it
  // started are done with it.
  write_end.Close();
  if (rc != 0) return {"", common::Error(SpawnFailure(rc, dir))};
  // Its group is the program's: what stays in it is the agent's even once its marker cannot be
  // read any more (an ended process shows no environment). Not reaped yet, bash is still there.
  if (const std::optional<ProcessEntry> bash = ReadProcess(pid)) groups_.insert({pid, bash->start});

  // Its end shows on the descriptor; without one (an older kernel), by looking at short intervals.
  // Called directly: Debian 12's C library declares its wrapper without C linkage.
  ScopedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Capture capture(limits.output);
  bool reading = true;
  int status = 0;
  common::Error err;
  const int stop_fd = stop_ != nullptr ? stop_->fd() : -1;
  while (!Reaped(pid, status, err)) {
    if (StopRequested(stop_)) {
      KillAll(pid);
      log::Info("Program ended by the stop", {{"program", limits.program}});
      return {capture.Take(), common::Error::Stopped("ended by the stop")};
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      KillAll(pid);
      const int64_t limit_ns = std::chrono::nanoseconds(limits.time).count();
      log::Error("Program timed out", {{"program", limits.program}, log::Duration("limit", limit_ns)});
      return {capture.Take(), common::Error("timed out after " + log::FormatDuration(limit_ns))};
    }
    struct pollfd watch[3];
    nfds_t n = 0;
    if (reading) watch[n++] = {read_end.get(), POLLIN, 0};
    if (exit_fd.valid()) watch[n++] = {exit_fd.get(), POLLIN, 0};
    if (stop_fd >= 0) watch[n++] = {stop_fd, POLLIN, 0};
    if (::poll(watch, n, PollTimeout(left, exit_fd.valid(), stop_fd >= 0 || stop_ == nullptr)) < 0 &&
        errno != EINTR) {
      const int e = errno;
      KillAll(pid);
      return {capture.Take(), common::ErrnoError("poll", e)};
    }
    if (reading && watch[0].revents != 0) reading = capture.ReadSome(read_end.get(), kReadSlice);
  }
  // Bash has ended: what its programs wrote is in the pipe. A child it left in the background may
  // hold the pipe open for ever, so only what is there now is read.
  int pending = 0;
  if (reading && ::ioctl(read_end.get(), FIONREAD, &pending) == 0 && pending > 0)
    (void)capture.ReadSome(read_end.get(), static_cast<size_t>(pending));
  return {capture.Take(), err};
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
