#pragma once
// The one owner of the agent's child processes. Every device program is started through it, it
// reaps what they leave behind, and at the stop it ends what they left running; nothing else in
// the agent starts, signals or reaps a process.
//
// Only the main task uses it: it is made there and handed down beside the records, which the
// signal task gets without it, and a call from any other thread is refused. So a reap never
// takes the exit status of a program that another task is waiting for.
//
// What is the agent's own: its programs and everything they started, also after they left the
// program's group or session or were handed to the agent (as subreaper) when their parent ended.
// Each program starts with a marker in its environment, unique to this run, that its descendants
// inherit; a process that carries it, or whose line of parents passes through one that does, is
// the agent's. Processes that were the agent's children before it made the owner (a wrapper
// shell's, inherited through exec) and everything below them are never signalled or reaped.
#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/stop.h"
#include "system/command.h"
#include "system/processes.h"

namespace agent {

// The environment variable that marks the agent's programs.
inline constexpr char kProgramMarker[] = "VELLAMOR_AGENT_RUN";

class Programs {
 public:
  // Made on the main task, before any program runs: the children the process has now are not its
  // own. stop: the agent's stop request, which ends a program at once (none: only its limit does).
  explicit Programs(const common::Stop* stop = nullptr);
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Runs `bash -c line` (see command.h). From another thread nothing starts: ERROR "Programs
  // used off the main task" and an error.
  CommandResult Run(const std::string& line, const CommandLimits& limits, const std::string& dir = "");

  // Reaps what the programs left behind and has ended since (a viewer's brief child); nothing
  // else. Cheap when nothing of theirs is left.
  common::Error ReapEnded();

  // At the stop: what the programs left running (a viewer) is sent TERM and given `grace` to end;
  // whatever is left then is held and killed, and all of it reaped. Says at INFO what it ended.
  common::Error EndAll(std::chrono::milliseconds grace);

 private:
  using Id = std::pair<pid_t, unsigned long long>;  // a process number and its start

  // The run itself (command.cpp). Notes bash's group for Owned.
  CommandResult Execute(const std::string& line, const CommandLimits& limits, const std::string& dir,
                        char* const envp[]);
  bool OnOwnThread(const char* call, const std::string& program) const;
  // The current environment with the marker in front.
  std::vector<char*> Environment() const;
  // The agent's own processes below it in the table; noted, so that they are still known once
  // they have ended and their environment is gone.
  std::vector<ProcessEntry> Owned(const std::vector<ProcessEntry>& table);
  void ReapOwned(const std::vector<ProcessEntry>& table);

  std::thread::id thread_;
  const common::Stop* stop_;
  std::string marker_;  // kProgramMarker=<random hex>
  pid_t self_;
  std::set<Id> inherited_;
  // The agent's own processes seen so far, and the groups its programs' bash led.
  std::set<Id> known_;
  std::set<Id> groups_;
};

}  // namespace agent
