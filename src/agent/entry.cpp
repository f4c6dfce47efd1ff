#include <signal.h>
#include <sys/stat.h>

#include "agent/config.h"
#include "agent/constants.h"
#include "agent/log.h"
#include "agent/loop.h"
#include "agent/startup.h"

namespace agent {

int Main(int argc, char** argv) {
  // Files and directories the agent makes are never writable by others, whatever umask it was
  // started with.
  ::umask(022);
  if (argc != 2) {
    log::Plain("Wrong arguments number");
    return 1;
  }
  ConfigPath = argv[1];
  if (auto err = ConfigPathCheck()) {
    log::Plain("Config problem: " + err.message());
    return 1;
  }
  ReadConfig(true);
  // A log reader that goes away must not end the agent: writes to a closed pipe fail instead.
  ::signal(SIGPIPE, SIG_IGN);

  // The level is fixed here, once; a re-read on hangup does not change it.
  log::Install(log::LevelFromConfig(Config.Global.LogLevel));
  log::Info("Starting agent", {{"version", kAgentVersion},
                               {"type", Config.Global.Type},
                               {"loglevel", Config.Global.LogLevel}});
  Prepare();
  Run();
  log::Info("Stopped");
  return 0;
}

}  // namespace agent
