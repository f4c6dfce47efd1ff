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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/fs.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds of finding and holding the chosen processes before they are killed as found: a tree that
// keeps growing faster than it can be held (a fork bomb) is killed anyway.
constexpr int kHoldRounds = 100;
constexpr std::chrono::milliseconds kHoldRoundPause{1};
// How long the killed processes are waited for. A kill ends a process at once unless it sits in
// the kernel (a hung device), and nothing that does must hold the agent up for long.
constexpr std::chrono::milliseconds kEndWait{1000};
// Without process descriptors (an older kernel, an emulator), how often the ends are looked for.
constexpr std::chrono::milliseconds kEndLookInterval{5};
// The most of an environment read when looking for an entry: far more than any program here has.
constexpr size_t kEnvironmentCap = size_t{1} << 20;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One process of those chosen, pinned by a process descriptor where the kernel gives one, so that
// a signal can never reach another process that took its number.
struct Held {
  ProcessEntry proc;
  common::ScopedFd pidfd;
  bool ended = false;
};

std::optional<Held> Hold(const ProcessEntry& p) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  Held h{p, common::ScopedFd(fd), false};
  // Still the process that was found (its number not taken by another since).
  const std::optional<ProcessEntry> again = ReadProcess(p.pid);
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
  const std::optional<ProcessEntry> now = ReadProcess(h.proc.pid);
  return !now || now->start != h.proc.start || now->ended();
}

void AwaitEnds(std::map<pid_t, Held>& held, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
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

}  // namespace

std::optional<ProcessEntry> ReadProcess(pid_t pid) {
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
  ProcessEntry p;
  p.pid = pid;
  int ppid = 0;
  int pgrp = 0;
  // state, parent, group, then 16 fields up to the start time (field 22).
  if (std::sscanf(close + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &p.state, &ppid, &pgrp, &p.start) != 4)
    return std::nullopt;
  p.ppid = static_cast<pid_t>(ppid);
  p.pgrp = static_cast<pid_t>(pgrp);
  return p;
}

std::vector<ProcessEntry> ProcessTable() {
  std::vector<ProcessEntry> all;
  std::unique_ptr<DIR, DirClose> d(::opendir("/proc"));
  if (!d) return all;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0') continue;
    if (auto p = ReadProcess(static_cast<pid_t>(pid))) all.push_back(*p);
  }
  return all;
}

std::vector<ProcessEntry> Below(const std::vector<ProcessEntry>& table, pid_t root, bool with_root) {
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  const ProcessEntry* top = nullptr;
  for (const ProcessEntry& p : table) {
    children.emplace(p.ppid, &p);
    if (p.pid == root) top = &p;
  }
  std::vector<ProcessEntry> out;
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

bool EnvironmentHolds(pid_t pid, std::string_view entry) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  common::ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string env;
  char buf[4096];
  while (env.size() < kEnvironmentCap) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (std::string_view(env).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

size_t TerminateChosen(const ProcessChoice& choose, std::chrono::milliseconds grace) {
  std::map<pid_t, Held> held;
  for (const ProcessEntry& p : choose(ProcessTable())) {
    if (p.ended()) continue;
    std::optional<Held> h = Hold(p);
    if (!h) continue;
    Signal(*h, SIGTERM);
    Signal(*h, SIGCONT);
    held.emplace(p.pid, std::move(*h));
  }
  AwaitEnds(held, grace);
  return held.size();
}

size_t KillChosen(const ProcessChoice& choose, pid_t unreaped) {
  std::map<pid_t, Held> held;
  for (int round = 0; round < kHoldRounds; ++round) {
    bool settled = true;
    for (const ProcessEntry& p : choose(ProcessTable())) {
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
  size_t killed = 0;
  for (const auto& [pid, h] : held) {
    if (h.proc.ended()) continue;
    Signal(h, SIGKILL);
    ++killed;
  }
  AwaitEnds(held, kEndWait);
  // Those handed to this process as their parents ended.
  for (const auto& [pid, h] : held) {
    if (pid == unreaped) continue;
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  return killed;
}

void KillProcessTree(pid_t root) {
  (void)KillChosen([root](const std::vector<ProcessEntry>& table) { return Below(table, root, true); }, root);
}

common::Error BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return common::ErrnoError("subreaper", errno);
  return {};
}

}  // namespace agent
