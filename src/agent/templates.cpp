/*
 * Renders the node record into a configuration text and brings a file on disk in line with it,
 * leaving the file alone when its content already matches. UpdateConfig drives this: GetTemplate
 * picks the renderer, Out collects and checks the text, the text goes to a .tmp file beside the
 * target, and the SHA-256 digests of both files decide whether the copy is made. Rendering comes
 * before any file is opened for writing, so a refused value costs nothing on disk. The node data
 * is a copy of the shared NodeState.
 */
#include "agent/templates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "agent/files.h"
#include "agent/log.h"
#include "agent/state.h"

namespace agent {
namespace {

// Lets unique_ptr free the digest context on early returns as well.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Public resolver named, commented out, in the WireGuard file for an operator who wants it.
constexpr const char* kPublicResolver = "1.1.1.1";

// The rendering under way. A value holding CR, LF or NUL would add lines (or end the text early
// for a C reader), so it spoils the rendering whatever checked the value before.
class Out {
 public:
  // Appends without a check, so it is for fixed text and formatted numbers; strings from the node
  // record go through Put.
  Out& operator<<(std::string_view fixed) {
    text_ += fixed;
    return *this;
  }
  // Keeps the first fault and still appends the value, since Finish discards the whole text once a
  // fault is set. A Type of "a", line feed, "b" ends as "template vistrel: Type holds a line
  // feed". Returning the object lets the caller chain the line's end.
  Out& Put(std::string_view field, std::string_view value) {
    if (err_.empty()) {
      if (value.find('\n') != std::string_view::npos) err_ = std::string(field) + " holds a line feed";
      else if (value.find('\r') != std::string_view::npos) err_ = std::string(field) + " holds a carriage return";
      else if (value.find('\0') != std::string_view::npos) err_ = std::string(field) + " holds a NUL byte";
    }
    text_ += value;
    return *this;
  }
  // Moves the text out, so it is called once, after the last append.
  common::Result<std::string> Finish(const std::string& name) {
    if (!err_.empty()) return {"", common::Error("template " + name + ": " + err_)};
    return {std::move(text_), common::Error()};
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
  // The comma belongs to Hosts: an empty Hosts must not leave a dangling separator in the list.
  // With Subnet A and Hosts B the line reads "AllowedIPs = A, B" and a trailing space. That space
  // counts in the digest, so dropping it would make existing files differ and be rewritten.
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
  // Stunnel.Config is a directory here: /etc/stunnel gives /etc/stunnel/psk.txt.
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
    // A fresh Out for each rendering, so that a fault or text from one call cannot reach the next.
    Out out;
    render_(node, out);
    return out.Finish(name_);
  }

 private:
  std::string name_;
  Renderer render_;
};

// Step 4 and 5: the target is opened for reading when present, created empty when missing.
common::Result<int> OpenTarget(const std::string& path, mode_t mode) {
  auto exists = CheckFileExist(path);
  if (exists.err) {
    log::Error("Can't check file", {{"file", path}, {"error", exists.err}});
    // A failed check counts as a missing file; the O_CREAT open below then settles whether the
    // path can be used.
    exists.value = false;
  }
  if (exists.value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) log::Error("Can't create file", {{"file", path}, {"error", common::ErrnoError("open " + path, errno)}});
    return {fd, common::Error()};
  }
  // No truncation: should the target have appeared meanwhile, its content still takes part in
  // the comparison instead of being lost.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    common::Error err = common::ErrnoError("open " + path, errno);
    log::Error("Can't create file", {{"file", path}, {"error", err}});
    return {-1, err};
  }
  return {fd, common::Error()};
}

}  // namespace

// An unknown name gives a null pointer and no error, so callers must test the value too, as
// UpdateConfig does. The lookup name and the name in error texts may differ: "wgconf" reports
// itself as "wg".
common::Result<std::unique_ptr<Template>> GetTemplate(const std::string& name) {
  common::Result<std::unique_ptr<Template>> res;
  if (name == "wgconf") {
    res.value = std::make_unique<BuiltinTemplate>("wg", &WGConf);
  } else if (name == "stunnel") {
    res.value = std::make_unique<BuiltinTemplate>("stunnel", &StunnelConf);
  } else if (name == "vistrel") {
    res.value = std::make_unique<BuiltinTemplate>("vistrel", &VistrelConf);
  }
  return res;
}

// SHA-256 of the file's content, read in blocks of 16384 bytes so that its size does not matter. A
// file that cannot be opened gets the digest of empty input, and the digest stays all zero when
// the context cannot be set up.
std::array<uint8_t, 32> HashFile(const std::string& path) {
  std::array<uint8_t, 32> digest{};
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digest;
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[16384];
  while (fd.get() >= 0) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

std::string HexDigest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first, two characters a byte: 0xa5 becomes "a5", and 32 bytes fill the 64 reserved.
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The value says whether the contents were found to differ, the error whether the update failed;
// look at the error first.
common::Result<bool> UpdateConfig(const std::string& path, const std::string& tpl) {
  auto found = GetTemplate(tpl);
  if (!found.err && !found.value) found.err = common::Error("no template named " + tpl);
  if (found.err) {
    log::Error("Template error", {{"error", found.err}});
    return {false, found.err};
  }
  // The WireGuard file carries the private key.
  const mode_t mode = tpl == "wgconf" ? 0600 : 0666;
  const std::string tmp = path + ".tmp";
  // Rendered first: a value the renderer refuses leaves every file as it was.
  const model::Node snapshot = NodeState;
  const common::Result<std::string> rendered = found.value->Render(snapshot);
  if (rendered.err) {
    log::Error("Can't create file", {{"file", tmp}, {"error", rendered.err}});
    return {false, rendered.err};
  }
  const std::string& text = rendered.value;
  // The mode applies only when open creates the file, and the umask narrows it: 0666 under umask
  // 022 gives 0644. O_TRUNC clears what an earlier run left, which would otherwise remain behind a
  // shorter text.
  ScopedFd rendering(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (rendering.get() < 0) {
    common::Error err = common::ErrnoError("open " + tmp, errno);
    log::Error("Can't create file", {{"error", err}});
    return {false, err};
  }
  // WriteAll returns an errno value, zero meaning that the text was written.
  if (const int e = WriteAll(rendering.get(), text.data(), text.size())) {
    common::Error err = common::ErrnoError("write " + tmp, e);
    log::Error("Can't create file", {{"file", tmp}, {"error", err}});
    return {false, err};
  }
  // Comes before the hashing, so that a missing target exists by then, created with the chosen
  // mode. It is empty at that point, so its digest differs from the rendered text's and the copy
  // follows.
  auto opened = OpenTarget(path, mode);
  if (opened.err) return {false, opened.err};
  ScopedFd target(opened.value);

  const std::string old_hex = HexDigest(HashFile(path));
  const std::string new_hex = HexDigest(HashFile(tmp));
  log::Debug("Config hash", {{"old", old_hex}, {"new", new_hex}});
  // Equal digests leave the target unwritten, and the false result tells the caller that nothing
  // changed.
  if (old_hex == new_hex) {
    log::Debug("Config matched", {{"file", path}});
    return {false, common::Error()};
  }
  if (auto err = CopyFile(tmp, path)) {
    log::Error("Copying file failed", {{"src", tmp}, {"dst", path}, {"error", err}});
    // Still true, as a difference was found, even though the copy failed.
    return {true, err};
  }
  log::Debug("Config updated", {{"config", tpl}});
  return {true, common::Error()};
}

}  // namespace agent
