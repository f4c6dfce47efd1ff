#include "device/templates.h"

#include <memory>
#include <string_view>

#include "files/node_file.h"
#include "files/rendered.h"
#include "log/log.h"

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
  o << kRenderedMark << "\n[Interface]\n";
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
  o << kRenderedMark
    << "\n"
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
  // The key file stunnel reads is the one the agent writes.
  o.Put("Stunnel.Config", n.Stunnel.Config) << "/" << EntryOf(NodeFile::kPSK).name << "\n";
}

void VistrelConf(const model::Node& n, Out& o) {
  o << kRenderedMark << "\n[global]\n";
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

}  // namespace

common::Result<std::unique_ptr<Template>> GetTemplate(const std::string& name) {
  if (name == "wgconf") return std::make_unique<BuiltinTemplate>("wg", &WGConf);
  if (name == "stunnel") return std::make_unique<BuiltinTemplate>("stunnel", &StunnelConf);
  if (name == "vistrel") return std::make_unique<BuiltinTemplate>("vistrel", &VistrelConf);
  // Not a failure of the lookup: no template has that name, and the caller says what that means.
  return std::unique_ptr<Template>();
}

namespace {

// The template's bytes for the node; logs its failures. `target`: the file they are for.
common::Result<std::string> Rendered(const model::Node& node, const std::string& target,
                                     const std::string& tpl) {
  auto found = GetTemplate(tpl);
  common::Error found_err =
      found.ok() && !found.value() ? common::Error("no template named " + tpl) : found.err();
  if (found_err) {
    log::Error("Template error", {{"error", found_err}});
    return found_err;
  }
  // Rendered first: a value the renderer refuses leaves every file as it was.
  common::Result<std::string> rendered = found.value()->Render(node);
  if (!rendered.ok()) log::Error("Can't create file", {{"file", target + ".tmp"}, {"error", rendered.err()}});
  return rendered;
}

}  // namespace

common::Result<bool> UpdateConfig(const model::Node& node, const NodeFiles& files, NodeFile file,
                                  const std::string& tpl) {
  auto text = Rendered(node, files.Path(file), tpl);
  if (text.err()) return text.err();
  return files.Update(file, text.value(), tpl);
}

common::Result<bool> UpdateConfig(const model::Node& node, const std::string& path, const std::string& tpl) {
  auto text = Rendered(node, path, tpl);
  if (text.err()) return text.err();
  // The WireGuard file carries the private key.
  return UpdateRenderedFile(path, text.value(), tpl == "wgconf", tpl);
}

}  // namespace agent
