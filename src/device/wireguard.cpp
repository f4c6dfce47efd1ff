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

std::string WGFile(const ConfigAgent& cfg, const std::string& name) { return JoinPath(cfg.Paths.WG, name); }

bool IsWGKey(const std::string& s) { return model::WireGuardKeyFault(s).empty(); }

bool NotEmpty(const std::string& s) { return !s.empty(); }

// Reads a key file into field; the field is left empty when the read fails or the file holds no
// usable key (a full disk leaves an empty one).
common::Error KeyLoad(const ConfigAgent& cfg, const std::string& name, std::string& field,
                      const char* loaded_msg, bool (*usable)(const std::string&)) {
  const std::string path = WGFile(cfg, name);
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
bool KeyFileUsable(const ConfigAgent& cfg, const std::string& name, bool (*usable)(const std::string&)) {
  auto res = ReadStringFile(WGFile(cfg, name));
  return res.ok() && usable(res.value());
}

CommandLimits WGLimits(const Constants& fixed) { return {"wg", fixed.wg_timeout, fixed.command_max_output}; }

// Runs a wg key command in the WireGuard directory. One that ends well without printing a key has
// failed too: its empty key file would only fail the load that follows.
CommandResult RunWGKey(const ConfigAgent& cfg, const Constants& fixed, const std::string& line,
                       const char* what) {
  auto run = RunCommand(line, WGLimits(fixed), cfg.Paths.WG);
  if (!run.err && common::RemoveWhitespaces(run.output).empty())
    run.err = common::Error(std::string(what) + " printed no key");
  return run;
}

}  // namespace

common::Error WGPrivkeyGenerate(const ConfigAgent& cfg, const Constants& fixed, model::Node& node) {
  auto run = RunWGKey(cfg, fixed, "umask 077 && wg genkey", "wg genkey");
  if (run.err) {
    log::Error("Can't generate wireguard private key", {{"error", run.err}});
    return run.err;
  }
  node.WG.Local.PrivateKey = common::RemoveWhitespaces(run.output);
  // A failed write shows up in the load that follows.
  (void)WriteStringTo(run.output, WGFile(cfg, "privatekey"), 0600);
  log::Debug("New wireguard private key created");
  return common::Error();
}

common::Error WGPubkeyGenerate(const ConfigAgent& cfg, const Constants& fixed, model::Node& node) {
  // The directory comes from the configuration; quoted, it can only ever name the input file.
  auto run =
      RunWGKey(cfg, fixed, "umask 077 && wg pubkey < " + ShellQuote(WGFile(cfg, "privatekey")), "wg pubkey");
  if (run.err) {
    log::Error("Can't generate wireguard public key", {{"error", run.err}});
    return run.err;
  }
  node.WG.Local.PublicKey = common::RemoveWhitespaces(run.output);
  // Likewise shown by the load that follows.
  (void)WriteStringTo(run.output, WGFile(cfg, "publickey"));
  log::Info("New wireguard public key created", {{"pubkey", node.WG.Local.PublicKey}});
  return common::Error();
}

common::Error WGPrivkeyLoad(const ConfigAgent& cfg, model::Node& node) {
  if (auto err = KeyLoad(cfg, "privatekey", node.WG.Local.PrivateKey, "WG private key loaded", IsWGKey))
    return err;
  NarrowSecretFile(WGFile(cfg, "privatekey"), node.WG.Local.PrivateKey + "\n");
  return common::Error();
}

common::Error WGPubkeyLoad(const ConfigAgent& cfg, model::Node& node) {
  return KeyLoad(cfg, "publickey", node.WG.Local.PublicKey, "WG public key loaded", NotEmpty);
}

common::Error WGKeysLoad(const ConfigAgent& cfg, model::Node& node) {
  return WGKeysLoad(cfg, Constants(), node);
}

common::Error WGKeysLoad(const ConfigAgent& cfg, const Constants& fixed, model::Node& node) {
  if (!node.WG.Local.PrivateKey.empty() && !node.WG.Local.PublicKey.empty()) {
    log::Debug("WG keys alredy loaded");
    return common::Error();
  }
  auto priv = CheckFileExist(WGFile(cfg, "privatekey"));
  if (priv.err()) return priv.err();
  auto pub = CheckFileExist(WGFile(cfg, "publickey"));
  if (pub.err()) return pub.err();

  // An empty or garbled key file counts as missing. A public key kept beside a garbled private
  // one belongs to a key that is gone, so it is derived again.
  const bool priv_usable = priv.value() && KeyFileUsable(cfg, "privatekey", IsWGKey);
  const bool pub_usable = pub.value() && KeyFileUsable(cfg, "publickey", NotEmpty);
  if (!priv_usable) {
    if (auto err = WGPrivkeyGenerate(cfg, fixed, node)) return err;
  }
  if (auto err = WGPrivkeyLoad(cfg, node)) return err;
  if (!pub_usable || (priv.value() && !priv_usable)) {
    if (auto err = WGPubkeyGenerate(cfg, fixed, node)) return err;
  }
  return WGPubkeyLoad(cfg, node);
}

common::Error WGFillConfig(const ConfigAgent& cfg, const model::Node& node) {
  auto res = UpdateConfig(node, WGFile(cfg, "meridane.conf"), "wgconf");
  if (res.err()) {
    log::Info("wireguard: Config updating failed", {{"error", res.err()}});
    return res.err();
  }
  log::Info(res.value() ? "wireguard: Config updated" : "wireguard: Config up to date");
  return common::Error();
}

}  // namespace agent
