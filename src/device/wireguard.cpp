#include "device/wireguard.h"

#include <string_view>

#include "common/strings.h"
#include "config/config.h"
#include "device/templates.h"
#include "log/log.h"
#include "model/server_data.h"
#include "system/command.h"
#include "system/files.h"

namespace agent {
namespace {

std::string WGFile(const ConfigAgent& Config, const std::string& name) {
  return JoinPath(Config.Paths.WG, name);
}

bool IsWGKey(const std::string& s) { return model::WireGuardKeyFault(s).empty(); }

bool NotEmpty(const std::string& s) { return !s.empty(); }

// Reads a key file into field; the field is left empty when the read fails or the file holds no
// usable key (a full disk leaves an empty one).
common::Error KeyLoad(const ConfigAgent& Config, const std::string& name, std::string& field,
                      const char* loaded_msg, bool (*usable)(const std::string&)) {
  const std::string path = WGFile(Config, name);
  auto res = ReadStringFile(path);
  if (res.ok() && !usable(res.value()))
    res = common::Error("read " + path + ": " + (res.value().empty() ? "empty key" : "invalid key"));
  field = res.ok() ? res.value() : "";
  if (!res.ok()) {
    log::Error("Can't read file", {{"file", path}, {"error", res.err()}});
    return res.err();
  }
  log::Info(loaded_msg);
  return common::Error();
}

// The key file exists and holds what `usable` accepts.
bool KeyFileUsable(const ConfigAgent& Config, const std::string& name, bool (*usable)(const std::string&)) {
  auto res = ReadStringFile(WGFile(Config, name));
  return res.ok() && usable(res.value());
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
  auto run =
      RunCommand("umask 077 && wg pubkey < " + ShellQuote(WGFile(Config, "privatekey")), Config.Paths.WG);
  if (run.err) {
    log::Error("Can't generate wireguard public key", {{"error", run.err}});
    return run.err;
  }
  NodeState.WG.Local.PublicKey = common::RemoveWhitespaces(run.output);
  // Likewise shown by the load that follows.
  (void)WriteStringTo(run.output, WGFile(Config, "publickey"));
  log::Info("New wireguard public key created", {{"pubkey", NodeState.WG.Local.PublicKey}});
  return common::Error();
}

common::Error WGPrivkeyLoad(const ConfigAgent& Config, model::Node& NodeState) {
  if (auto err =
          KeyLoad(Config, "privatekey", NodeState.WG.Local.PrivateKey, "WG private key loaded", IsWGKey))
    return err;
  NarrowSecretFile(WGFile(Config, "privatekey"), NodeState.WG.Local.PrivateKey + "\n");
  return common::Error();
}

common::Error WGPubkeyLoad(const ConfigAgent& Config, model::Node& NodeState) {
  return KeyLoad(Config, "publickey", NodeState.WG.Local.PublicKey, "WG public key loaded", NotEmpty);
}

common::Error WGKeysLoad(const ConfigAgent& Config, model::Node& NodeState) {
  if (!NodeState.WG.Local.PrivateKey.empty() && !NodeState.WG.Local.PublicKey.empty()) {
    log::Debug("WG keys alredy loaded");
    return common::Error();
  }
  auto priv = CheckFileExist(WGFile(Config, "privatekey"));
  if (priv.err()) return priv.err();
  auto pub = CheckFileExist(WGFile(Config, "publickey"));
  if (pub.err()) return pub.err();

  // An empty or garbled key file counts as missing. A public key kept beside a garbled private
  // one belongs to a key that is gone, so it is derived again.
  const bool priv_usable = priv.value() && KeyFileUsable(Config, "privatekey", IsWGKey);
  const bool pub_usable = pub.value() && KeyFileUsable(Config, "publickey", NotEmpty);
  if (!priv_usable) {
    if (auto err = WGPrivkeyGenerate(Config, NodeState)) return err;
  }
  if (auto err = WGPrivkeyLoad(Config, NodeState)) return err;
  if (!pub_usable || (priv.value() && !priv_usable)) {
    if (auto err = WGPubkeyGenerate(Config, NodeState)) return err;
  }
  return WGPubkeyLoad(Config, NodeState);
}

common::Error WGFillConfig(const ConfigAgent& Config, const model::Node& NodeState) {
  auto res = UpdateConfig(NodeState, WGFile(Config, "meridane.conf"), "wgconf");
  if (res.err()) {
    log::Info("wireguard: Config updating failed", {{"error", res.err()}});
    return res.err();
  }
  log::Info(res.value() ? "wireguard: Config updated" : "wireguard: Config up to date");
  return common::Error();
}

}  // namespace agent
