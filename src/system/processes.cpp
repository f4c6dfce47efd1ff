#include "system/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/fs.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds of finding and holding the tree before it is killed as found: a tree that keeps
// growing faster than it can be held (a fork bomb) is killed anyway.
constexpr int kHoldRounds = 100;
constexpr std::chrono::milliseconds kHoldRoundPause{1};
// How long the killed processes are waited for. A kill ends a process at once unless it sits in
// the kernel (a hung device), and nothing that does must hold the agent up for long.
constexpr std::chrono::milliseconds kEndWait{1000};
// Without process descriptors (an older kernel, an emulator), how often the ends are looked for.
constexpr std::chrono::milliseconds kEndLookInterval{5};

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start = 0;  // ticks after boot: with the pid, it names one process
};

std::optional<Proc> ReadProc(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  common::ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[2048];
  ssize_t n = -1;
  while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The name in parentheses may hold anything, parentheses too; the fields follow the last one.
  const char* close = nullptr;
  for (const char* p = buf; *p != '\0'; ++p)
    if (*p == ')') close = p;
  if (close == nullptr) return std::nullopt;
  Proc p;
  p.pid = pid;
  int ppid = 0;
  // state, parent, then 17 fields up to the start time (field 22).
  if (std::sscanf(close + 1,
                  " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &p.state, &ppid, &p.start) != 3)
    return std::nullopt;
  p.ppid = static_cast<pid_t>(ppid);
  return p;
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<Proc> Scan() {
  std::vector<Proc> all;
  std::unique_ptr<DIR, DirClose> d(::opendir("/proc"));
  if (!d) return all;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0') continue;
    if (auto p = ReadProc(static_cast<pid_t>(pid))) all.push_back(*p);
  }
  return all;
}

// root's descendants by their parent links, root first when it is asked for.
std::vector<Proc> Below(const std::vector<Proc>& all, pid_t root, bool with_root) {
  std::unordered_multimap<pid_t, const Proc*> children;
  const Proc* top = nullptr;
  for (const Proc& p : all) {
    children.emplace(p.ppid, &p);
    if (p.pid == root) top = &p;
  }
  std::vector<Proc> out;
  if (with_root && top != nullptr) out.push_back(*top);
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      // pid 0's children are the kernel's own roots; nothing of ours sits there.
      if (it->second->pid == root || parent == 0) continue;
      out.push_back(*it->second);
      next.push_back(it->second->pid);
    }
  }
  return out;
}

// One process of the tree, pinned by a process descriptor where the kernel gives one, so that
// a signal can never reach another process that took its number.
struct Held {
  Proc proc;
  common::ScopedFd pidfd;
  bool ended = false;
};

std::optional<Held> Hold(const Proc& p) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  Held h{p, common::ScopedFd(fd), false};
  // Still the process that was found (its number not taken by another since).
  const std::optional<Proc> again = ReadProc(p.pid);
  if (!again || again->start != p.start) return std::nullopt;
  return h;
}

void Signal(const Held& h, int signo) {
  if (h.pidfd.valid()) {
    if (::syscall(SYS_pidfd_send_signal, h.pidfd.get(), signo, nullptr, 0) == 0 || errno != ENOSYS) return;
  }
  (void)::kill(h.proc.pid, signo);
}

// A process that can start nothing more: stopped, or already ended.
bool Still(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

bool EndedByProc(const Held& h) {
  const std::optional<Proc> now = ReadProc(h.proc.pid);
  return !now || now->start != h.proc.start || now->state == 'Z' || now->state == 'X';
}

void AwaitEnds(std::map<pid_t, Held>& held) {
  const auto until = Clock::now() + kEndWait;
  for (;;) {
    std::vector<pollfd> watch;
    std::vector<Held*> watched;
    bool unwatched = false;
    for (auto& [pid, h] : held) {
      if (h.ended) continue;
      if (h.pidfd.valid()) {
        watch.push_back({h.pidfd.get(), POLLIN, 0});
        watched.push_back(&h);
      } else if (EndedByProc(h)) {
        h.ended = true;
      } else {
        unwatched = true;
      }
    }
    if (watch.empty() && !unwatched) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    const auto wait = unwatched ? std::min(left, kEndLookInterval) : left;
    if (::poll(watch.data(), watch.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) return;
    for (size_t i = 0; i < watch.size(); ++i)
      if (watch[i].revents != 0) watched[i]->ended = true;
  }
}

void ReapAll() {
  for (;;) {
    const pid_t got = ::waitpid(-1, nullptr, WNOHANG);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace

void KillProcessTree(pid_t root, bool without_root) {
  std::map<pid_t, Held> held;
  for (int round = 0; round < kHoldRounds; ++round) {
    bool settled = true;
    for (const Proc& p : Below(Scan(), root, !without_root)) {
      const auto it = held.find(p.pid);
      if (it != held.end()) {
        if (it->second.proc.start == p.start && !Still(p.state)) settled = false;
        continue;
      }
      std::optional<Held> h = Hold(p);
      if (!h) continue;
      Signal(*h, SIGSTOP);
      held.emplace(p.pid, std::move(*h));
      settled = false;
    }
    if (settled) break;
    std::this_thread::sleep_for(kHoldRoundPause);
  }
  // A kill ends a stopped process as well.
  for (const auto& [pid, h] : held) Signal(h, SIGKILL);
  AwaitEnds(held);
  // Those handed to this process as their parents ended; never root, which its parent collects.
  for (const auto& [pid, h] : held) {
    if (pid == root) continue;
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

common::Error BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return common::ErrnoError("subreaper", errno);
  return {};
}

void KillDescendants() {
  KillProcessTree(::getpid(), true);
  ReapAll();
}

void ReapEndedChildren() {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0L, 0L, 0L) != 0 || subreaper == 0) return;
  ReapAll();
}

}  // namespace agent
