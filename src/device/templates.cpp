#include "device/templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "common/fs.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "log/log.h"
#include "system/files.h"
#include "system/manifest.h"

namespace agent {
namespace {

// Public resolver named, commented out, in the WireGuard file for an operator who wants it.
constexpr const char* kPublicResolver = "1.1.1.1";

// The rendering under way. A value holding CR, LF or NUL would add lines (or end the text early
// for a C reader), so it spoils the rendering whatever checked the value before.
class Out {
 public:
  Out& operator<<(std::string_view fixed) {
    text_ += fixed;
    return *this;
  }
  Out& Put(std::string_view field, std::string_view value) {
    if (err_.empty()) {
      if (value.find('\n') != std::string_view::npos)
        err_ = std::string(field) + " holds a line feed";
      else if (value.find('\r') != std::string_view::npos)
        err_ = std::string(field) + " holds a carriage return";
      else if (value.find('\0') != std::string_view::npos)
        err_ = std::string(field) + " holds a NUL byte";
    }
    text_ += value;
    return *this;
  }
  common::Result<std::string> Finish(const std::string& name) {
    if (!err_.empty()) return common::Error("template " + name + ": " + err_);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::string err_;
};

void WGConf(const model::Node& n, Out& o) {
  o << "# Filled by vellamor-agent\n[Interface]\n";
  o << "Address = ";
  o.Put("WG.Local.Address", n.WG.Local.Address) << "\n";
  o << "PrivateKey = ";
  o.Put("WG.Local.PrivateKey", n.WG.Local.PrivateKey) << "\n";
  o << "#DNS = " << kPublicResolver << "\n";
  o << "MTU = 1450\n\n[Peer]\n";
  o << "PublicKey = ";
  o.Put("WG.Server.PublicKey", n.WG.Server.PublicKey) << "\n";
  o << "AllowedIPs = ";
  o.Put("WG.Subnet", n.WG.Subnet);
  if (!n.WG.Hosts.empty()) {
    o << ", ";
    o.Put("WG.Hosts", n.WG.Hosts) << " ";
  }
  o << "\nPersistentKeepalive = 25\n";
  o << "Endpoint = ";
  o.Put("WG.Server.Endpoint", n.WG.Server.Endpoint) << "\n";
}

void StunnelConf(const model::Node& n, Out& o) {
  o << "# Filled by vellamor-agent\n"
       "chroot = /var/lib/stunnel4/\n"
       "setuid = stunnel4\n"
       "setgid = stunnel4\n"
       "pid = /stunnel4.pid\n"
       "debug = 7\n"
       "\n"
       "[wg]\n"
       "client = yes\n";
  o << "accept = ";
  o.Put("Stunnel.Accept", n.Stunnel.Accept) << "\n";
  o << "connect = ";
  o.Put("Stunnel.Connect", n.Stunnel.Connect) << "\n";
  o << "PSKsecrets = ";
  o.Put("Stunnel.Config", n.Stunnel.Config) << "/psk.txt\n";
}

void VistrelConf(const model::Node& n, Out& o) {
  o << "# Filled by vellamor-agent\n[global]\n";
  o << "type = ";
  o.Put("Type", n.Type) << "\n";
  o << "loglevel = debug\ndatapath = /var/lib/vistrel\n";
  o << "api = ";
  o.Put("Screen.Api", n.Screen.Api) << "\n";
  o << "version = " << std::to_string(n.Screen.Version) << "\n";
  o << "\n[media]\n";
  o << "flipped = " << (n.Screen.Flipped ? "true" : "false") << "\n";
  o << "resolution = " << std::to_string(n.Screen.Resolution.Width) << "x"
    << std::to_string(n.Screen.Resolution.Height) << "\n";
  o << "plans = /opt/quisto/mediaplans\nfiles = /opt/quisto/media\n";
}

class BuiltinTemplate : public Template {
 public:
  using Renderer = void (*)(const model::Node&, Out&);
  BuiltinTemplate(std::string name, Renderer render) : name_(std::move(name)), render_(render) {}
  const std::string& Name() const override { return name_; }
  common::Result<std::string> Render(const model::Node& node) const override {
    Out out;
    render_(node, out);
    return out.Finish(name_);
  }

 private:
  std::string name_;
  Renderer render_;
};

// The digest as the "Config hash" record shows it; zeros when none can be made.
std::string HexSha256(std::string_view data) {
  const common::Result<common::Sha256Digest> digest = common::Sha256(data);
  return common::HexBytes(digest.ok() ? digest.value() : common::Sha256Digest{});
}

// How the target is written: files holding a key are the agent's and owner-only whatever was
// there; others keep the owner and bits of the regular file they replace (less write access for
// anyone but the owner: root-run programs read them), and are 0644 when new.
struct TargetMode {
  mode_t mode = 0644;
  std::optional<common::FileOwner> owner;
};

TargetMode ModeFor(const std::string& path, bool secret) {
  TargetMode m;
  if (secret) {
    m.mode = 0600;
    return m;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.mode = st.st_mode & 0755;
    m.owner = common::FileOwner{st.st_uid, st.st_gid};
  }
  return m;
}

// Writes one file through a temporary one; create failures and later ones are told apart
// because they are logged differently.
struct WriteOutcome {
  common::Error err;
  bool created = false;
};

// Whether path already holds exactly `text`: a regular file, read without following a link; one
// holding a key must also be the agent's and owner-only, or it is written again.
bool Holds(const std::string& path, const std::string& text, bool secret) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (secret && ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid())) return false;
  auto read = common::ReadFile(path, common::Links::kRefuse);
  return read.ok() && read.value() == text;
}

WriteOutcome WriteThrough(const std::string& path, const std::string& text, const TargetMode& m) {
  auto pending = common::PendingFile::Create(path, m.mode);
  if (!pending.ok()) return {pending.err(), false};
  common::PendingFile& file = pending.value();
  common::Error err;
  if (m.owner) err = file.SetOwner(*m.owner);
  if (!err) err = file.SetMode(m.mode);
  if (!err) err = file.Write(text);
  if (!err) err = file.Commit();
  return {err, true};
}

}  // namespace

common::Result<std::unique_ptr<Template>> GetTemplate(const std::string& name) {
  if (name == "wgconf") return std::make_unique<BuiltinTemplate>("wg", &WGConf);
  if (name == "stunnel") return std::make_unique<BuiltinTemplate>("stunnel", &StunnelConf);
  if (name == "vistrel") return std::make_unique<BuiltinTemplate>("vistrel", &VistrelConf);
  // Not a failure of the lookup: no template has that name, and the caller says what that means.
  return std::unique_ptr<Template>();
}

common::Result<bool> UpdateConfig(const model::Node& node, const std::string& path, const std::string& tpl,
                                  const std::optional<std::string>& listed_in) {
  auto found = GetTemplate(tpl);
  common::Error found_err =
      found.ok() && !found.value() ? common::Error("no template named " + tpl) : found.err();
  if (found_err) {
    log::Error("Template error", {{"error", found_err}});
    return found_err;
  }
  // Rendered first: a value the renderer refuses leaves every file as it was.
  const common::Result<std::string> rendered = found.value()->Render(node);
  if (!rendered.ok()) {
    log::Error("Can't create file", {{"file", path + ".tmp"}, {"error", rendered.err()}});
    return rendered.err();
  }
  const std::string& text = rendered.value();
  // The WireGuard file carries the private key.
  const bool secret = tpl == "wgconf";
  const TargetMode mode = ModeFor(path, secret);

  // The rendering is left beside the target as the latest one made, for whoever looks. One that
  // already holds it is left alone: an unchanged node writes nothing to the device's flash.
  const std::string tmp = path + ".tmp";
  TargetMode tmp_mode = mode;
  tmp_mode.owner.reset();
  bool noted = false;
  auto note = [&] {
    if (listed_in && !noted) NoteMade(*listed_in, path);
    noted = true;
  };
  if (!Holds(tmp, text, secret)) {
    note();
    if (auto out = WriteThrough(tmp, text, tmp_mode); out.err) {
      if (out.created) {
        log::Error("Can't create file", {{"file", tmp}, {"error", out.err}});
      } else {
        log::Error("Can't create file", {{"error", out.err}});
      }
      return out.err;
    }
  }

  auto exists = CheckFileExist(path);
  if (!exists.ok()) log::Error("Can't check file", {{"file", path}, {"error", exists.err()}});
  // A target that cannot be checked or read is compared as empty, so it is rewritten.
  std::string old;
  if (exists.ok() && exists.value()) {
    // A link in the target's place is never taken as its content: it is replaced below.
    auto read = common::ReadFile(path, common::Links::kRefuse);
    if (read.ok()) {
      old = std::move(read).value();
    } else if (CheckDestination(path).ok()) {
      log::Error("Can't create file", {{"file", path}, {"error", read.err()}});
    }
  }
  const std::string old_hex = HexSha256(old);
  const std::string new_hex = HexSha256(text);
  log::Debug("Config hash", {{"old", old_hex}, {"new", new_hex}});
  // The bytes decide, not the digests: a digest that could not be made must not look like a match.
  // A key file others may read is written again owner-only, through a fresh file.
  if (old == text && (!secret || Holds(path, text, secret))) {
    log::Debug("Config matched", {{"file", path}});
    return false;
  }
  common::Error err = CheckDestination(path);
  if (!err) {
    note();
    err = WriteThrough(path, text, mode).err;
  }
  if (err) {
    log::Error("Copying file failed", {{"src", tmp}, {"dst", path}, {"error", err}});
    return err;
  }
  log::Debug("Config updated", {{"config", tpl}});
  return true;
}

}  // namespace agent
