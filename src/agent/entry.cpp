#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/loop.h"
#include "agent/operator.h"
#include "agent/ownership.h"
#include "agent/start_checks.h"
#include "agent/startup.h"
#include "common/fs.h"
#include "config/build_info.h"
#include "config/config.h"
#include "config/constants.h"
#include "log/log.h"
#include "system/processes.h"
#include "system/programs.h"

namespace agent {

int Main(int argc, char** argv, Records& r) {
  // Files and directories the agent makes are never writable by others, whatever umask it was
  // started with.
  ::umask(022);
  const std::string_view option = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (argc == 2 && (option == "--version" || option == "--help")) {
    const std::string text =
        option == "--version"
            ? std::string("vellamor-agent ") + kAgentVersion + " (package " + kPackageVersion + ", source " +
                  kSourceRevision + ")\n"
            : std::string(
                  "usage: vellamor-agent CONFIG-FILE\n"
                  "       vellamor-agent --check-config CONFIG-FILE\n"
                  "       vellamor-agent --set-server HOST[:PORT] CONFIG-FILE\n"
                  "Runs the node agent with its INI configuration file; the package's is "
                  "/etc/vellamor/agent.ini.\n"
                  "--check-config runs a start's checks (the file, the data directory, the node "
                  "lock): the start's message and exit status 1 when a start would refuse, 0 "
                  "otherwise; it writes nothing.\n"
                  "--set-server points a registered node at that server (stop the agent first).\n"
                  "See vellamor-agent(8).\n");
    return common::WriteAll(STDOUT_FILENO, text.data(), text.size()) == 0 ? 0 : 1;
  }
  if (option == "--check-config" && argc == 3) return CheckConfig(argv[2]);
  if (option == "--set-server" && argc == 4) return SetServer(argv[2], argv[3], r.fixed);
  if (argc != 2 || option == "--check-config" || option == "--set-server") {
    log::Plain("Wrong arguments number");
    return 1;
  }
  r.config_path = argv[1];
  LockAttempt lock;
  const StartSteps steps{
      [](const ConfigAgent& cfg) {
        // A log reader that goes away must not end the agent: writes to a closed pipe fail instead.
        ::signal(SIGPIPE, SIG_IGN);
        // The level is fixed here, once; a re-read on hangup does not change it.
        log::Install(log::LevelFromConfig(cfg.Global.LogLevel));
        // journald reads each line's priority from a <N> prefix; only when the journal is the reader.
        log::UseJournalPriorities(log::IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")));
      },
      [&r](const ConfigAgent& cfg) { return r.files.Take(cfg, r.fixed); }};
  // Every refusal comes before "Starting agent": a start that says it starts does start.
  if (const std::string refused = StartRefusal(r.config_path, r.config, steps, lock); !refused.empty()) {
    log::Plain(refused);
    return 1;
  }
  log::Info("Starting agent", {{"version", kAgentVersion},
                               {"type", r.config.Global.Type},
                               {"loglevel", r.config.Global.LogLevel},
                               {"package", kPackageVersion},
                               {"revision", kSourceRevision}});
  // A data directory on a read-only file system without a lock file: the node still reports.
  if (lock.outcome == LockAttempt::Outcome::kFailed)
    log::Warn("Agent lock not taken", {{"file", NodeFiles::LockPath(r.config)}, {"error", lock.err}});
  // What a device program leaves behind (a viewer in the background, a child that detached from
  // its session) stays below the agent, however its parents end: a stop ends it, and its end is
  // reaped here rather than by init.
  if (common::Error err = BecomeSubreaper())
    log::Warn("Programs' children may outlive the agent", {{"error", err}});
  // Every program the agent runs, from here on the main task; the signal task never reaches it.
  // Children the process has already (a wrapper shell's, inherited through exec) are not its own.
  Programs programs(&r.stop);
  Prepare(r, programs);
  Run(r, programs);
  // Nothing the agent started outlives it, under a service manager or not; nothing else is touched.
  (void)programs.EndAll(r.fixed.program_stop_grace);
  log::Info("Stopped");
  return 0;
}

}  // namespace agent
