#include "device/wireguard.h"

#include <cctype>
#include <string_view>

#include "common/strings.h"
#include "device/templates.h"
#include "log/log.h"
#include "model/server_data.h"
#include "system/command.h"
#include "system/programs.h"

namespace agent {
namespace {

bool IsWGKey(const std::string& s) { return model::WireGuardKeyFault(s).empty(); }

bool NotEmpty(const std::string& s) { return !s.empty(); }

// Reads a key file into field; the field is left empty when the read fails or the file holds no
// usable key (a full disk leaves an empty one).
common::Error KeyLoad(const NodeFiles& files, NodeFile file, std::string& field, const char* loaded_msg,
                      bool (*usable)(const std::string&)) {
  const std::string path = files.Path(file);
  auto res = files.ReadValue(file);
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
bool KeyFileUsable(const NodeFiles& files, NodeFile file, bool (*usable)(const std::string&)) {
  auto res = files.ReadValue(file);
  return res.ok() && usable(res.value());
}

// Why the file does not hold exactly this private key, as wg-quick reads it (keys without regard
// to case, white space around both sides); empty when every PrivateKey line holds it.
std::string KeyMismatch(const common::Result<std::string>& held, const std::string& key) {
  if (!held.ok()) return "unreadable";
  bool found = false;
  std::string_view text = held.value();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = common::RemoveWhitespaces(line.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "privatekey") continue;
    if (common::RemoveWhitespaces(line.substr(eq + 1)) != key) return "another key";
    found = true;
  }
  return found ? "" : "no key";
}

// Runs a wg key command in the WireGuard directory. One that ends well without printing a key has
// failed too: its empty key file would only fail the load that follows.
CommandResult RunWGKey(const NodeFiles& files, const Constants& fixed, Programs& programs,
                       const std::string& line, const char* what) {
  auto run = programs.Run(line, {"wg", fixed.wg_timeout, fixed.command_max_output}, files.Dir(Place::kWG));
  if (!run.err && common::RemoveWhitespaces(run.output).empty())
    run.err = common::Error(std::string(what) + " printed no key");
  return run;
}

// The public key of the private key file as `wg pubkey` prints it; its failure is logged here.
CommandResult DerivePublicKey(const NodeFiles& files, const Constants& fixed, Programs& programs) {
  // The directory comes from the configuration; quoted, it can only ever name the input file.
  auto run =
      RunWGKey(files, fixed, programs,
               "umask 077 && wg pubkey < " + ShellQuote(files.Path(NodeFile::kPrivateKey)), "wg pubkey");
  if (run.err && !run.err.stopped()) log::Error("Can't generate wireguard public key", {{"error", run.err}});
  return run;
}

}  // namespace

common::Error WGPrivkeyGenerate(const NodeFiles& files, const Constants& fixed, model::Node& node,
                                Programs& programs) {
  auto run = RunWGKey(files, fixed, programs, "umask 077 && wg genkey", "wg genkey");
  if (run.err) {
    if (!run.err.stopped()) log::Error("Can't generate wireguard private key", {{"error", run.err}});
    return run.err;
  }
  node.WG.Local.PrivateKey = common::RemoveWhitespaces(run.output);
  // As wg printed it and a line feed. A failed write shows up in the load that follows. Made (and
  // listed) only here: a key pair the operator placed is theirs, and a purge leaves it.
  (void)files.Write(NodeFile::kPrivateKey, run.output + "\n");
  log::Debug("New wireguard private key created");
  return common::Error();
}

common::Error WGPubkeyGenerate(const NodeFiles& files, const Constants& fixed, model::Node& node,
                               Programs& programs) {
  auto run = DerivePublicKey(files, fixed, programs);
  if (run.err) return run.err;
  node.WG.Local.PublicKey = common::RemoveWhitespaces(run.output);
  // Likewise shown by the load that follows.
  (void)files.Write(NodeFile::kPublicKey, run.output + "\n");
  log::Info("New wireguard public key created", {{"pubkey", node.WG.Local.PublicKey}});
  return common::Error();
}

common::Error WGPrivkeyLoad(const NodeFiles& files, model::Node& node) {
  if (auto err =
          KeyLoad(files, NodeFile::kPrivateKey, node.WG.Local.PrivateKey, "WG private key loaded", IsWGKey))
    return err;
  files.KeepPrivate(NodeFile::kPrivateKey, node.WG.Local.PrivateKey + "\n");
  return common::Error();
}

common::Error WGPubkeyLoad(const NodeFiles& files, model::Node& node) {
  return KeyLoad(files, NodeFile::kPublicKey, node.WG.Local.PublicKey, "WG public key loaded", NotEmpty);
}

common::Error WGKeysLoadOrGenerate(const NodeFiles& files, const Constants& fixed, model::Node& node,
                                   Programs& programs) {
  if (!node.WG.Local.PrivateKey.empty() && !node.WG.Local.PublicKey.empty()) {
    log::Debug("WG keys alredy loaded");
    return common::Error();
  }
  auto priv = files.Exists(NodeFile::kPrivateKey);
  if (priv.err()) return priv.err();
  auto pub = files.Exists(NodeFile::kPublicKey);
  if (pub.err()) return pub.err();

  // An empty or garbled key file counts as missing.
  const bool priv_usable = priv.value() && KeyFileUsable(files, NodeFile::kPrivateKey, IsWGKey);
  const bool pub_usable = pub.value() && KeyFileUsable(files, NodeFile::kPublicKey, NotEmpty);
  if (!priv_usable) {
    if (auto err = WGPrivkeyGenerate(files, fixed, node, programs)) return err;
  }
  if (auto err = WGPrivkeyLoad(files, node)) return err;
  // A public key kept beside a private key made just now belongs to a key that is gone: the pair
  // is made whole from the new one.
  if (!pub_usable || !priv_usable) {
    if (auto err = WGPubkeyGenerate(files, fixed, node, programs)) {
      if (!priv_usable) node.WG.Local.PublicKey.clear();  // what the state file held is gone too
      return err;
    }
    return WGPubkeyLoad(files, node);
  }
  // The server must learn the private key's own public key, or the tunnel never comes up: a
  // public file that holds another (an operator's pair that does not match) is written anew,
  // and stays the operator's: it is not listed as made.
  const std::string path = files.Path(NodeFile::kPublicKey);
  auto derived = DerivePublicKey(files, fixed, programs);
  if (derived.err) {
    // Unchecked, the file is taken as it is, as before the check.
    (void)WGPubkeyLoad(files, node);
    return derived.err;
  }
  const std::string key = common::RemoveWhitespaces(derived.output);
  auto held = files.ReadValue(NodeFile::kPublicKey);
  if (!held.ok() || held.value() != key) {
    if (auto err = files.Rewrite(NodeFile::kPublicKey, derived.output + "\n")) {
      log::Error("Can't write file", {{"file", path}, {"error", err}});
      node.WG.Local.PublicKey = key;
      return err;
    }
    log::Warn("wireguard: Public key rewritten",
              {{"file", path}, {"was", held.ok() ? "another key" : "unreadable"}, {"pubkey", key}});
  }
  return WGPubkeyLoad(files, node);
}

common::Error WGFillConfig(const NodeFiles& files, const model::Node& node) {
  auto res = UpdateConfig(node, files, NodeFile::kWGConf, "wgconf");
  if (res.err()) {
    log::Info("wireguard: Config updating failed", {{"error", res.err()}});
    return res.err();
  }
  log::Info(res.value() ? "wireguard: Config updated" : "wireguard: Config up to date");
  return common::Error();
}

common::Error WGKeepConfigKey(const NodeFiles& files, const model::Node& node, bool create) {
  const std::string& key = node.WG.Local.PrivateKey;
  if (key.empty()) return common::Error();
  const std::string path = files.Path(NodeFile::kWGConf);
  auto exists = files.Exists(NodeFile::kWGConf);
  if (exists.err()) {
    log::Error("Can't check file", {{"file", path}, {"error", exists.err()}});
    return exists.err();
  }
  if (!exists.value()) return create ? WGFillConfig(files, node) : common::Error();
  const std::string was = KeyMismatch(files.Read(NodeFile::kWGConf, common::Links::kRefuse), key);
  if (was.empty()) {
    log::Debug("wireguard: Config holds the node's key", {{"file", path}});
    return common::Error();
  }
  auto res = UpdateConfig(node, files, NodeFile::kWGConf, "wgconf");
  if (res.err()) {
    log::Info("wireguard: Config updating failed", {{"error", res.err()}});
    return res.err();
  }
  log::Info("wireguard: Config rewritten", {{"file", path}, {"was", was}});
  return common::Error();
}

}  // namespace agent
