#include "agent/wireguard.h"

#include <string_view>

#include "agent/command.h"
#include "agent/config.h"
#include "agent/files.h"
#include "agent/log.h"
#include "agent/state.h"
#include "agent/templates.h"
#include "common/strings.h"

namespace agent {
namespace {

std::string WGFile(const std::string& name) { return JoinPath(Config.Paths.WG, name); }

// 44 characters of base64 that decode to 32 bytes, as `wg genkey` prints them.
bool IsWGKey(const std::string& s) {
  static constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() != 44 || s[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i)
    if (kB64.find(s[i]) == std::string_view::npos) return false;
  return (kB64.find(s[42]) & 3) == 0;  // no bits beyond the 32nd byte
}

bool NotEmpty(const std::string& s) { return !s.empty(); }

// Reads a key file into field; the field is left empty when the read fails or the file holds no
// usable key (a full disk leaves an empty one).
common::Error KeyLoad(const std::string& name, std::string& field, const char* loaded_msg,
                      bool (*usable)(const std::string&)) {
  const std::string path = WGFile(name);
  auto res = ReadStringFile(path);
  if (!res.err && !usable(res.value))
    res = {"", common::Error("read " + path + ": " + (res.value.empty() ? "empty key" : "invalid key"))};
  field = res.value;
  if (res.err) {
    log::Error("Can't read file", {{"file", path}, {"error", res.err}});
    return res.err;
  }
  log::Info(loaded_msg);
  return common::Error();
}

// The key file exists and holds what `usable` accepts.
bool KeyFileUsable(const std::string& name, bool (*usable)(const std::string&)) {
  auto res = ReadStringFile(WGFile(name));
  return !res.err && usable(res.value);
}

}  // namespace

common::Error WGPrivkeyGenerate() {
  auto run = RunCommand("umask 077 && wg genkey", Config.Paths.WG);
  if (run.err) {
    log::Error("Can't generate wireguard private key", {{"error", run.err}});
    return run.err;
  }
  NodeState.WG.Local.PrivateKey = common::RemoveWhitespaces(run.output);
  // A failed write shows up in the load that follows.
  (void)WriteStringTo(run.output, WGFile("privatekey"), 0600);
  log::Debug("New wireguard private key created");
  return common::Error();
}

common::Error WGPubkeyGenerate() {
  // The directory comes from the configuration; quoted, it can only ever name the input file.
  auto run = RunCommand("umask 077 && wg pubkey < " + ShellQuote(WGFile("privatekey")), Config.Paths.WG);
  if (run.err) {
    log::Error("Can't generate wireguard public key", {{"error", run.err}});
    return run.err;
  }
  NodeState.WG.Local.PublicKey = common::RemoveWhitespaces(run.output);
  (void)WriteStringTo(run.output, WGFile("publickey"));
  log::Info("New wireguard public key created", {{"pubkey", NodeState.WG.Local.PublicKey}});
  return common::Error();
}

common::Error WGPrivkeyLoad() {
  if (auto err = KeyLoad("privatekey", NodeState.WG.Local.PrivateKey, "WG private key loaded", IsWGKey)) return err;
  NarrowSecretFile(WGFile("privatekey"), NodeState.WG.Local.PrivateKey + "\n");
  return common::Error();
}

common::Error WGPubkeyLoad() { return KeyLoad("publickey", NodeState.WG.Local.PublicKey, "WG public key loaded", NotEmpty); }

common::Error WGKeysLoad() {
  if (!NodeState.WG.Local.PrivateKey.empty() && !NodeState.WG.Local.PublicKey.empty()) {
    log::Debug("WG keys alredy loaded");
    return common::Error();
  }
  auto priv = CheckFileExist(WGFile("privatekey"));
  if (priv.err) return priv.err;
  auto pub = CheckFileExist(WGFile("publickey"));
  if (pub.err) return pub.err;

  // An empty or garbled key file counts as missing. A public key kept beside a garbled private
  // one belongs to a key that is gone, so it is derived again.
  const bool priv_usable = priv.value && KeyFileUsable("privatekey", IsWGKey);
  const bool pub_usable = pub.value && KeyFileUsable("publickey", NotEmpty);
  if (!priv_usable) {
    if (auto err = WGPrivkeyGenerate()) return err;
  }
  if (auto err = WGPrivkeyLoad()) return err;
  if (!pub_usable || (priv.value && !priv_usable)) {
    if (auto err = WGPubkeyGenerate()) return err;
  }
  return WGPubkeyLoad();
}

common::Error WGFillConfig() {
  auto res = UpdateConfig(WGFile("meridane.conf"), "wgconf");
  if (res.err) {
    log::Info("wireguard: Config updating failed", {{"error", res.err}});
    return res.err;
  }
  log::Info(res.value ? "wireguard: Config updated" : "wireguard: Config up to date");
  return common::Error();
}

}  // namespace agent
