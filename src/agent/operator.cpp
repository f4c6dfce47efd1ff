#include "agent/operator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/ownership.h"
#include "agent/start_checks.h"
#include "common/fs.h"
#include "files/node_files.h"
#include "log/log.h"
#include "model/json.h"
#include "model/node.h"
#include "model/server_data.h"
#include "server/exchange.h"

namespace agent {
namespace {

void Say(const std::string& text) { (void)common::WriteAll(STDOUT_FILENO, text.data(), text.size()); }

// Why `address` cannot be the server, as every other way in checks it; empty when it can.
std::string AddressFault(const std::string& address) {
  if (address.empty()) return "empty";
  if (std::string why = model::CheckValue(model::FieldKind::ServerAddress, address); !why.empty()) return why;
  if (!http::ValidServerAddress(address)) return "\"" + address + "\" is not a host or host:port";
  return "";
}

}  // namespace

bool IsAgentReloaded(pid_t holder, const std::string& config_path, const std::string& main_pid) {
  if (holder <= 0) return false;
  if (!main_pid.empty()) return main_pid == std::to_string(holder);
  // Its last argument is the agent's configuration file, also behind a wrapper (an emulator).
  const std::string proc = "/proc/" + std::to_string(holder);
  auto cmdline = common::ReadFile(proc + "/cmdline");
  if (!cmdline.ok()) return false;
  std::string text = cmdline.value();
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const size_t cut = text.rfind('\0');
  const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  if (last.empty()) return false;
  // Named as that process sees it: from its root, or from its working directory.
  const std::string theirs = last[0] == '/' ? proc + "/root" + last : proc + "/cwd/" + last;
  struct stat mine {};
  struct stat held {};
  if (::stat(config_path.c_str(), &mine) != 0 || ::stat(theirs.c_str(), &held) != 0) return false;
  return mine.st_dev == held.st_dev && mine.st_ino == held.st_ino;
}

int CheckConfig(const std::string& path) {
  ConfigAgent cfg;
  LockAttempt lock;
  const char* main_pid = std::getenv("MAINPID");
  const StartSteps steps{{}, [&](const ConfigAgent& c) {
                           LockAttempt got = NodeFiles::Look(c);
                           // The agent this reload is for holds its own node: that is no refusal.
                           if (got.outcome == LockAttempt::Outcome::kBusy &&
                               IsAgentReloaded(got.holder, path, main_pid != nullptr ? main_pid : ""))
                             got.outcome = LockAttempt::Outcome::kHeld;
                           return got;
                         }};
  if (const std::string refused = StartRefusal(path, cfg, steps, lock); !refused.empty()) {
    log::Plain(refused);
    return 1;
  }
  return 0;
}

int SetServer(const std::string& address, const std::string& config_path, const Constants& fixed) {
  if (std::string why = AddressFault(address); !why.empty()) {
    log::Plain("Server address refused: " + why);
    return 1;
  }
  ConfigAgent cfg;
  if (ConfigError failed = ReadConfig(config_path, cfg)) {
    log::Plain(ConfigProblemText(config_path, failed));
    return 1;
  }
  if (auto err = DataDirectoryCheck(cfg)) {
    log::Plain("Data directory problem: " + err.message());
    return 1;
  }
  // Held until the process ends: an agent started meanwhile refuses, and a running one makes
  // this refuse, as it writes the state file whenever its status changes.
  NodeFiles files;
  const std::string lock_path = NodeFiles::LockPath(cfg);
  const LockAttempt got = files.Take(cfg, fixed);
  if (got.outcome == LockAttempt::Outcome::kBusy) {
    log::Plain("Agent running: " + LockHolderText(got, lock_path) +
               "; stop it first (systemctl stop vellamor-agent), then run this again");
    return 1;
  }
  if (got.outcome == LockAttempt::Outcome::kFailed) {
    log::Plain("Agent lock not taken: " + got.err.message());
    return 1;
  }

  const std::string state_path = files.Path(NodeFile::kState);
  const std::string unregistered =
      "; until it registers, the server it uses is [api] api in " + config_path + ": set it there";
  auto exists = files.Exists(NodeFile::kState);
  if (exists.err()) {
    log::Plain("State file problem: " + exists.err().message());
    return 1;
  }
  if (!exists.value()) {
    log::Plain("Node not registered: no " + state_path + unregistered);
    return 1;
  }
  auto text = files.Read(NodeFile::kState, common::Links::kRefuse);
  if (text.err()) {
    log::Plain("State file problem: " + text.err().message());
    return 1;
  }
  model::Node node;
  // Only a file the agent can take whole is written back: nothing of it may get lost here.
  if (auto err = model::DecodeNode(text.value(), node)) {
    log::Plain("State file problem: " + state_path + ": " + err.message());
    return 1;
  }
  if (node.Status < model::NEW || node.Status > model::BANNED) {
    log::Plain("State file problem: " + state_path + ": status " +
               std::to_string(model::StatusNumber(node.Status)) + " is no known status");
    return 1;
  }
  if (node.Status < model::WAITING) {
    log::Plain("Node not registered (status " + model::StatusToString(node.Status) + ")" + unregistered);
    return 1;
  }

  // The address that answered first, the file the agent's fall-back reads: a crash before the
  // state file is replaced leaves the node at its old server, with the operator's address as the
  // one to fall back to. The operator's choice counts as answered, so the node never falls back
  // from it.
  const std::string answered = files.Path(NodeFile::kAnsweredServer);
  if (auto err = files.Write(NodeFile::kAnsweredServer, address + "\n")) {
    log::Plain("Not changed: " + err.message());
    return 1;
  }
  const std::string old = node.Api;
  node.Api = address;
  auto encoded = model::EncodeIndented(node);
  if (encoded.err()) {
    log::Plain("State file problem: " + encoded.err().message());
    return 1;
  }
  if (auto err = files.Write(NodeFile::kState, encoded.value())) {
    log::Plain("State file not changed: " + err.message());
    return 1;
  }
  std::string said = state_path + ": api " + address + " (was " + (old.empty() ? "empty" : old) + ")\n" +
                     answered + ": " + address + "\n";
  if (!cfg.API.API.empty() && cfg.API.API != address)
    said += config_path + " still names " + cfg.API.API +
            " in [api] api: the agent keeps the address above and says so at every start\n";
  said += "The node reports to " + address + " from the agent's next start.\n";
  Say(said);
  return 0;
}

}  // namespace agent
