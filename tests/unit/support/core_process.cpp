/*
 * Forks children and collects what they print and how they end. RunInChild and RunProgram share
 * Run, which points the child's output at two pipes, drains both to end of file and only then
 * reaps the child. FirstLineThenKill has its own loop, as it ends the child itself. The last two
 * functions only match text.
 */
#include "support/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace coretest {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec drops the pipe's own descriptors in a program started by execv; the dup2
    // copies on the standard streams stay open.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Needed after the fork: while the parent holds a write end, its reads never meet end of file.
  // The -1 keeps the destructor from closing the number twice.
  void CloseWrite() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

// Reads both pipes to their end.
void Drain(int out_fd, int err_fd, ChildResult& r) {
  // Both pipes are polled together, since a child blocks on a full pipe and reading one to its end
  // first could deadlock.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* bufs[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe can keep its slot.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

int Wait(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The pointers borrow from argv, which must outlive the result; execv needs the closing null.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

ChildResult Run(const std::function<void()>& child) {
  Pipe out, err;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out.fd[1], STDOUT_FILENO);
    ::dup2(err.fd[1], STDERR_FILENO);
    child();
    // Skips exit handlers and stdio flushing, so buffers copied from the parent are not written
    // twice; fn must flush its own.
    std::_Exit(0);
  }
  out.CloseWrite();
  err.CloseWrite();
  ChildResult r;
  Drain(out.fd[0], err.fd[0], r);
  r.status = Wait(pid);
  return r;
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& fn) { return Run(fn); }

ChildResult RunProgram(const std::vector<std::string>& argv) {
  return Run([&argv] {
    auto args = Argv(argv);
    ::execv(args[0], args.data());
    // Reached only when execv fails, with the status a shell gives for a command not found.
    std::_Exit(127);
  });
}

std::string FirstLineThenKill(const std::vector<std::string>& argv) {
  Pipe out;
  auto args = Argv(argv);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out.fd[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  out.CloseWrite();
  std::string line;
  pollfd pfd{out.fd[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 60000) > 0) {
    char buf[256];
    const ssize_t n = ::read(out.fd[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  Wait(pid);
  return line.substr(0, line.find('\n'));
}

bool StartsWithShape(std::string_view s, std::string_view shape) {
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '#' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

size_t LogTimeLength(std::string_view line) {
  constexpr std::string_view kStamp = "time=####-##-##T##:##:##.###";
  if (!StartsWithShape(line, kStamp)) return 0;
  const std::string_view zone = line.substr(kStamp.size());
  // The stamp is 28 characters, so a line with Z gives 29 and one with +02:00 gives 34.
  if (StartsWithShape(zone, "Z")) return kStamp.size() + 1;
  if (StartsWithShape(zone, "+##:##") || StartsWithShape(zone, "-##:##")) return kStamp.size() + 6;
  return 0;
}

}  // namespace coretest
