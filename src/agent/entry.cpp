#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/loop.h"
#include "agent/startup.h"
#include "common/fs.h"
#include "config/config.h"
#include "config/constants.h"
#include "log/log.h"
#include "system/processes.h"

namespace agent {

int Main(int argc, char** argv, Records& r) {
  // Files and directories the agent makes are never writable by others, whatever umask it was
  // started with.
  ::umask(022);
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "--help")) {
    const std::string text = std::string_view(argv[1]) == "--version"
                                 ? std::string("vellamor-agent ") + kAgentVersion + "\n"
                                 : std::string(
                                       "usage: vellamor-agent CONFIG-FILE\n"
                                       "Runs the node agent with its INI configuration file; the "
                                       "package's is /etc/vellamor/agent.ini.\n"
                                       "See vellamor-agent(8).\n");
    return common::WriteAll(STDOUT_FILENO, text.data(), text.size()) == 0 ? 0 : 1;
  }
  if (argc != 2) {
    log::Plain("Wrong arguments number");
    return 1;
  }
  r.config_path = argv[1];
  if (ConfigError failed = ReadConfig(r.config_path, r.config)) {
    log::Plain(failed.kind == ConfigFailure::Examine
                   ? "Config problem: " + failed.err.message()
                   : "Fail to read " + r.config_path + ": " + failed.err.message());
    return 1;
  }
  // A log reader that goes away must not end the agent: writes to a closed pipe fail instead.
  ::signal(SIGPIPE, SIG_IGN);

  // The level is fixed here, once; a re-read on hangup does not change it.
  log::Install(log::LevelFromConfig(r.config.Global.LogLevel));
  // journald reads each line's priority from a <N> prefix; only when the journal is the reader.
  log::UseJournalPriorities(log::IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM")));
  log::Info(
      "Starting agent",
      {{"version", kAgentVersion}, {"type", r.config.Global.Type}, {"loglevel", r.config.Global.LogLevel}});
  // What a device program leaves behind (a viewer in the background, a child that detached from
  // its session) stays below the agent, however its parents end: a stop ends it, and its end is
  // reaped here rather than by init.
  if (common::Error err = BecomeSubreaper())
    log::Warn("Programs' children may outlive the agent", {{"error", err}});
  Prepare(r);
  Run(r);
  // Nothing the agent started outlives it, under a service manager or not.
  KillDescendants();
  log::Info("Stopped");
  return 0;
}

}  // namespace agent
