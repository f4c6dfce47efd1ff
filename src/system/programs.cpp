#include "system/programs.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "common/hex.h"
#include "common/random.h"
#include "log/log.h"

extern char** environ;

namespace agent {
namespace {

// Unique to this run: a process that carries it was started by this agent, and by nothing else.
std::string MakeMarker() {
  uint8_t bytes[16];
  std::string value;
  if (common::RandomBytes(bytes, sizeof bytes)) {
    // No random source: the process and the moment still tell this run from any other.
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    value = std::to_string(::getpid()) + "-" + std::to_string(now.tv_sec) + "-" + std::to_string(now.tv_nsec);
  } else {
    value = common::HexBytes(bytes);
  }
  return std::string(kProgramMarker) + "=" + value;
}

bool SameName(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

Programs::Programs(const common::Stop* stop)
    : thread_(std::this_thread::get_id()), stop_(stop), marker_(MakeMarker()), self_(::getpid()) {
  for (const ProcessEntry& p : ProcessTable())
    if (p.ppid == self_) inherited_.insert({p.pid, p.start});
}

bool Programs::OnOwnThread(const char* call, const std::string& program) const {
  if (std::this_thread::get_id() == thread_) return true;
  if (program.empty()) {
    log::Error("Programs used off the main task", {{"call", call}});
  } else {
    log::Error("Programs used off the main task", {{"call", call}, {"program", program}});
  }
  return false;
}

std::vector<char*> Programs::Environment() const {
  std::vector<char*> env{const_cast<char*>(marker_.c_str())};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!SameName(*e, kProgramMarker)) env.push_back(*e);
  env.push_back(nullptr);
  return env;
}

CommandResult Programs::Run(const std::string& line, const CommandLimits& limits, const std::string& dir) {
  if (!OnOwnThread("run", limits.program))
    return {"", common::Error("not started: programs run on the main task only")};
  std::vector<char*> env = Environment();
  CommandResult res = Execute(line, limits, dir, env.data());
  // What the program left behind is noted while it still runs and shows its marker.
  ReapOwned(ProcessTable());
  return res;
}

std::vector<ProcessEntry> Programs::Owned(const std::vector<ProcessEntry>& table) {
  // No table (no /proc to read) says nothing about what is gone.
  if (table.empty()) return {};
  std::unordered_map<pid_t, const ProcessEntry*> by_pid;
  for (const ProcessEntry& p : table) by_pid.emplace(p.pid, &p);
  // Gone for good: neither a process nor a group member is left to carry them.
  std::set<Id> present;
  std::set<pid_t> led;
  for (const ProcessEntry& p : table) {
    present.insert({p.pid, p.start});
    led.insert(p.pgrp);
  }
  std::erase_if(known_, [&](const Id& id) { return !present.count(id); });
  std::erase_if(groups_, [&](const Id& g) { return !led.count(g.first); });

  // Whether one process shows that it is the agent's by itself: noted before, in one of its
  // programs' groups (and started after its bash), or carrying the marker.
  std::map<pid_t, bool> marked;
  auto shows = [&](const ProcessEntry& p) {
    const auto seen = marked.find(p.pid);
    if (seen != marked.end()) return seen->second;
    bool mine = known_.count({p.pid, p.start}) > 0;
    for (auto g = groups_.lower_bound({p.pgrp, 0}); !mine && g != groups_.end() && g->first == p.pgrp; ++g)
      mine = p.start >= g->second;
    if (!mine && !p.ended()) mine = EnvironmentHolds(p.pid, marker_);
    marked.emplace(p.pid, mine);
    return mine;
  };

  std::vector<ProcessEntry> owned;
  for (const ProcessEntry& p : Below(table, self_, false)) {
    // Its line of parents up to the agent: nothing inherited on it, and one that shows.
    std::vector<const ProcessEntry*> line;
    bool inherited = false;
    for (const ProcessEntry* q = &p; q != nullptr && q->pid != self_;) {
      if (inherited_.count({q->pid, q->start})) inherited = true;
      line.push_back(q);
      const auto up = by_pid.find(q->ppid);
      q = up == by_pid.end() ? nullptr : up->second;
    }
    if (inherited) continue;
    bool mine = false;
    for (const ProcessEntry* q : line)
      if ((mine = shows(*q))) break;
    if (!mine) continue;
    known_.insert({p.pid, p.start});
    owned.push_back(p);
  }
  return owned;
}

void Programs::ReapOwned(const std::vector<ProcessEntry>& table) {
  for (const ProcessEntry& p : Owned(table)) {
    if (p.ppid != self_ || !p.ended()) continue;
    while (::waitpid(p.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

common::Error Programs::ReapEnded() {
  if (!OnOwnThread("reap", "")) return common::Error("not reaped: programs are reaped on the main task only");
  // Nothing of the programs' left, and no child that has ended: no need to look at the table.
  siginfo_t ended{};
  const bool zombie = ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0;
  if (!zombie && known_.empty()) return {};
  ReapOwned(ProcessTable());
  return {};
}

common::Error Programs::EndAll(std::chrono::milliseconds grace) {
  if (!OnOwnThread("end", "")) return common::Error("not ended: programs are ended on the main task only");
  // Most stops find nothing left: one look at the table is all they cost.
  if (Owned(ProcessTable()).empty()) return {};
  const ProcessChoice owned = [this](const std::vector<ProcessEntry>& table) { return Owned(table); };
  const size_t asked = TerminateChosen(owned, grace);
  // What ignored TERM, and what came meanwhile; everything held is reaped here, the ended too.
  const size_t killed = KillChosen(owned);
  if (asked > 0 || killed > 0)
    log::Info("Programs left running ended",
              {{"terminated", static_cast<int64_t>(asked)}, {"killed", static_cast<int64_t>(killed)}});
  return {};
}

}  // namespace agent
