#include "device/wireguard.h"

#include "system/command.h"
#include "config/config.h"
#include "system/files.h"
#include "log/log.h"
#include "device/templates.h"
#include "common/strings.h"

namespace agent {
namespace {

std::string WGFile(const ConfigAgent& Config, const std::string& name) { return JoinPath(Config.Paths.WG, name); }

// Reads a key file into field; the field is left empty when the read fails.
common::Error KeyLoad(const ConfigAgent& Config, const std::string& name, std::string& field, const char* loaded_msg) {
  const std::string path = WGFile(Config, name);
  auto res = ReadStringFile(path);
  field = res.value;
  if (res.err) {
    log::Error("Can't read file", {{"file", path}, {"error", res.err}});
    return res.err;
  }
  log::Info(loaded_msg);
  return common::Error();
}

}  // namespace

common::Error WGPrivkeyGenerate(const ConfigAgent& Config, model::Node& NodeState) {
  auto run = RunCommand("umask 077 && wg genkey", Config.Paths.WG);
  if (run.err) {
    log::Error("Can't generate wireguard private key", {{"error", run.err}});
    return run.err;
  }
  NodeState.WG.Local.PrivateKey = common::RemoveWhitespaces(run.output);
  // A failed write shows up in the load that follows.
  (void)WriteStringTo(run.output, WGFile(Config, "privatekey"), 0600);
  log::Debug("New wireguard private key created");
  return common::Error();
}

common::Error WGPubkeyGenerate(const ConfigAgent& Config, model::Node& NodeState) {
  // The directory comes from the configuration; quoted, it can only ever name the input file.
  auto run = RunCommand("umask 077 && wg pubkey < " + ShellQuote(WGFile(Config, "privatekey")), Config.Paths.WG);
  if (run.err) {
    log::Error("Can't generate wireguard public key", {{"error", run.err}});
    return run.err;
  }
  NodeState.WG.Local.PublicKey = common::RemoveWhitespaces(run.output);
  (void)WriteStringTo(run.output, WGFile(Config, "publickey"));
  log::Info("New wireguard public key created", {{"pubkey", NodeState.WG.Local.PublicKey}});
  return common::Error();
}

common::Error WGPrivkeyLoad(const ConfigAgent& Config, model::Node& NodeState) { return KeyLoad(Config, "privatekey", NodeState.WG.Local.PrivateKey, "WG private key loaded"); }

common::Error WGPubkeyLoad(const ConfigAgent& Config, model::Node& NodeState) { return KeyLoad(Config, "publickey", NodeState.WG.Local.PublicKey, "WG public key loaded"); }

common::Error WGKeysLoad(const ConfigAgent& Config, model::Node& NodeState) {
  if (!NodeState.WG.Local.PrivateKey.empty() && !NodeState.WG.Local.PublicKey.empty()) {
    log::Debug("WG keys alredy loaded");
    return common::Error();
  }
  auto priv = CheckFileExist(WGFile(Config, "privatekey"));
  if (priv.err) return priv.err;
  auto pub = CheckFileExist(WGFile(Config, "publickey"));
  if (pub.err) return pub.err;

  if (!priv.value) {
    if (auto err = WGPrivkeyGenerate(Config, NodeState)) return err;
  }
  if (auto err = WGPrivkeyLoad(Config, NodeState)) return err;
  if (!pub.value) {
    if (auto err = WGPubkeyGenerate(Config, NodeState)) return err;
  }
  return WGPubkeyLoad(Config, NodeState);
}

common::Error WGFillConfig(const ConfigAgent& Config, const model::Node& NodeState) {
  auto res = UpdateConfig(NodeState, WGFile(Config, "meridane.conf"), "wgconf");
  if (res.err) {
    log::Info("wireguard: Config updating failed", {{"error", res.err}});
    return res.err;
  }
  log::Info(res.value ? "wireguard: Config updated" : "wireguard: Config up to date");
  return common::Error();
}

}  // namespace agent
