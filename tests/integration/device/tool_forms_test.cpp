// What Debian's stunnel, and wg-quick with wg and wireguard-go, make of each form of the server's
// tunnel data once it is rendered into the agent's own files, against what the check takes. Each
// form is one test: the program's reading is observed, never assumed. The check never takes a
// form its program refuses or cannot use, and it refuses a form the program reads only for a
// reason the table gives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cctype>
#include <string>
#include <vector>

#include "device/templates.h"
#include "model/node.h"
#include "model/server_data.h"
#include "support/build_paths.h"
#include "support/local_fs.h"

namespace {

// Names the programs resolve, from a hosts file of the test's own in their mount namespace.
const char* const kHosts =
    "127.0.0.1 localhost\n"
    "10.99.0.7 node.example.test\n"
    "192.0.2.1 tunnel.example.test\n"
    "2001:db8::2 tunnel6.example.test\n";

// Any valid keys: the tunnel never carries traffic here.
const char* const kPrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const char* const kServerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

struct Form {
  const char* field;  // as the check names it
  std::string value;
  bool takes;  // the program reads the file
  // What the program made of the value: one of these; a trailing '*' stands for any rest.
  std::vector<std::string> reads;
  // Why the check refuses a form the program takes; empty when the check takes it.
  std::string stricter;
};

// The program reads the form as `reads` says, and the check takes it.
Form Takes(const char* field, std::string value, std::vector<std::string> reads) {
  return {field, std::move(value), true, std::move(reads), ""};
}
// The program refuses the form, and so does the check.
Form Refuses(const char* field, std::string value) { return {field, std::move(value), false, {}, ""}; }
// The program reads the form, but the check refuses it for `why`.
Form Stricter(const char* field, std::string value, std::vector<std::string> reads, std::string why) {
  return {field, std::move(value), true, std::move(reads), std::move(why)};
}

void PrintTo(const Form& f, std::ostream* os) { *os << f.field << " = \"" << f.value << "\""; }

// A record that renders working files; each form changes one field of it.
model::Node Working(const std::string& dir) {
  model::Node n;
  n.WG.Subnet = "10.100.0.0/24";
  n.WG.Hosts = "10.98.0.0/24";
  n.WG.Local.Address = "10.99.0.7/32";
  n.WG.Local.PrivateKey = kPrivateKey;
  n.WG.Server.PublicKey = kServerKey;
  n.WG.Server.Endpoint = "127.0.0.1:51820";
  n.Stunnel.Accept = "127.0.0.1:51821";
  n.Stunnel.Connect = "127.0.0.1:4443";
  n.Stunnel.Config = dir;
  n.Status = model::ACTIVATED;
  return n;
}

std::string& FieldOf(model::Node& n, const std::string& field) {
  if (field == "wg.subnet") return n.WG.Subnet;
  if (field == "wg.hosts") return n.WG.Hosts;
  if (field == "wg.local.address") return n.WG.Local.Address;
  if (field == "wg.server.endpoint") return n.WG.Server.Endpoint;
  if (field == "wg.server.publickey") return n.WG.Server.PublicKey;
  if (field == "stunnel.accept") return n.Stunnel.Accept;
  if (field == "stunnel.connect") return n.Stunnel.Connect;
  ADD_FAILURE() << "no field " << field;
  return n.Hostname;
}

std::string Render(const char* tpl, const model::Node& n) {
  auto t = agent::GetTemplate(tpl);
  if (!t.ok() || !t.value()) return "";
  auto r = t.value()->Render(n);
  EXPECT_TRUE(r.ok()) << r.err().message();
  return r.ok() ? r.value() : "";
}

// Standard output of a command line; the exit status through `status`.
std::string Output(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

std::string Tool(const char* name) {
  return std::string(testsupport::kSourceDir) + "/tests/integration/device/tools/" + name;
}

// The rest of the first line holding `marker`, after it; empty when none does.
std::string After(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

bool Matches(const std::string& got, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    if (!w.empty() && w.back() == '*' ? got.starts_with(w.substr(0, w.size() - 1)) : got == w) return true;
  }
  return false;
}

class ToolForms : public ::testing::TestWithParam<Form> {
 protected:
  // Renders the form into its file, runs the program on it, and returns what the program made of
  // the value; `takes` says whether it read the file at all.
  std::string Run(const Form& f, bool* takes) {
    model::Node node = Working(dir_.path());
    FieldOf(node, f.field) = f.value;
    const std::string hosts = dir_.Write("hosts", kHosts);
    int status = -1;
    if (std::string(f.field).starts_with("stunnel.")) {
      dir_.Write("psk.txt", "0190a0b0-0000-7000-8000-000000000001:0123456789abcdef0123456789abcdef\n");
      const std::string conf = dir_.Write("stunnel.conf", Render("stunnel", node));
      log_ = Output(Tool("stunnel-reads") + " " + conf + " " + hosts + " 2001:db8::2 10.99.0.7", &status);
      EXPECT_EQ(status, 0) << log_;
      const std::string bound = After(log_, "Service [wg] (FD=");
      const std::string accept = bound.empty() ? "" : After(bound, "bound to ");
      const std::string connect = After(log_, "s_connect: connecting ");
      if (f.field == std::string("stunnel.accept")) {
        *takes = !accept.empty() && !connect.empty();
        return accept;
      }
      *takes = !connect.empty();
      return connect;
    }
    const std::string conf = dir_ / "meridane.conf";
    testsupport::WriteAll(conf, Render("wgconf", node), 0600);
    log_ = Output(Tool("wg-quick-reads") + " " + conf + " " + hosts, &status);
    EXPECT_EQ(status, 0) << log_;
    *takes = After(log_, "wg-quick exit ") == "0";
    // peer KEY ENDPOINT ALLOWED-IPS
    const std::string peer = After(log_, "\npeer ");
    const size_t sp1 = peer.find(' ');
    const size_t sp2 = peer.find(' ', sp1 + 1);
    const std::string field = f.field;
    if (field == "wg.server.publickey") return peer.substr(0, sp1);
    if (field == "wg.server.endpoint")
      return sp1 == std::string::npos ? "" : peer.substr(sp1 + 1, sp2 - sp1 - 1);
    if (field == "wg.subnet" || field == "wg.hosts")
      return sp2 == std::string::npos ? "" : peer.substr(sp2 + 1);
    std::string addresses;
    for (size_t at = log_.find("\naddress "); at != std::string::npos; at = log_.find("\naddress ", at + 1)) {
      const size_t from = at + 9;
      addresses += (addresses.empty() ? "" : " ") + log_.substr(from, log_.find('\n', from) - from);
    }
    return addresses;
  }

  testsupport::TempDir dir_;
  std::string log_;
};

TEST_P(ToolForms, CheckAgreesWithTheProgram) {
  const Form& f = GetParam();
  model::Node node = Working("/etc/stunnel");
  FieldOf(node, f.field) = f.value;
  // What an active node takes: the value's own form, and files that work.
  const common::Error refused = model::CheckServerRecord(model::ACTIVATED, node);

  bool takes = false;
  const std::string reads = Run(f, &takes);
  ASSERT_EQ(takes, f.takes) << "the program's reading: \"" << reads << "\"\n" << log_;
  if (takes) {
    EXPECT_TRUE(Matches(reads, f.reads)) << "the program's reading: \"" << reads << "\"\n" << log_;
  }

  if (!takes) {
    EXPECT_TRUE(refused) << "the check takes a form the program refuses";
  } else if (f.stricter.empty()) {
    EXPECT_FALSE(refused) << refused.message();
  } else {
    EXPECT_TRUE(refused) << "the check takes a form it should refuse: " << f.stricter;
  }
}

std::vector<Form> StunnelForms() {
  // With no host stunnel binds every address, IPv4 first; the IPv6 socket then finds the port
  // taken unless the IPv4 one failed; it connects to localhost, whichever address comes first.
  const std::vector<std::string> any_51821 = {"0.0.0.0:51821", ":::51821"};
  const std::vector<std::string> any_port = {"0.0.0.0:*", ":::*"};
  const std::vector<std::string> loopback_4443 = {"::1:4443", "127.0.0.1:4443"};
  return {
      // accept = [host:]port, the host an IPv4 address, a name, or IPv6 without brackets.
      Takes("stunnel.accept", "127.0.0.1:51821", {"127.0.0.1:51821"}),
      Takes("stunnel.accept", "51821", any_51821),
      Takes("stunnel.accept", ":::51821", {":::51821"}),
      Takes("stunnel.accept", "::1:51821", {"::1:51821"}),
      Takes("stunnel.accept", "2001:db8::2:443", {"2001:db8::2:443"}),
      Takes("stunnel.accept", "10.99.0.7:443", {"10.99.0.7:443"}),
      Takes("stunnel.accept", "localhost:51821", {"127.0.0.1:51821"}),
      Takes("stunnel.accept", "node.example.test:51821", {"10.99.0.7:51821"}),
      Takes("stunnel.accept", "tunnel6.example.test:443", {"2001:db8::2:443"}),
      Refuses("stunnel.accept", "[2001:db8::2]:443"),
      Refuses("stunnel.accept", "[::1]:51821"),
      Refuses("stunnel.accept", "::51821"),
      Refuses("stunnel.accept", ":51821"),
      Refuses("stunnel.accept", "2001:db8::2"),
      Refuses("stunnel.accept", "127.0.0.1:0x10"),
      Refuses("stunnel.accept", "10.99.0.7/32:443"),
      Refuses("stunnel.accept", "10.0.0.256:443"),
      Stricter("stunnel.accept", "", any_port, "stunnel listens on a port the kernel picks"),
      Stricter("stunnel.accept", "0", any_port, "port 0: stunnel listens on a port the kernel picks"),
      Stricter("stunnel.accept", "70000", {"0.0.0.0:4464", ":::4464"}, "past 65535: the port wraps round"),
      Stricter("stunnel.accept", "*:51821", any_51821, "not a form stunnel documents"),
      Stricter("stunnel.accept", "127.0.0.1:https", {"127.0.0.1:443"}, "a service name, not a port"),
      Stricter("stunnel.accept", "127.1:51821", {"127.0.0.1:51821"}, "an address in short form"),
      Stricter("stunnel.accept", " 51821", any_51821, "a space inside the value"),
      // connect = [host:]port, the same forms; stunnel resolves it when a client connects.
      Takes("stunnel.connect", "127.0.0.1:4443", {"127.0.0.1:4443"}),
      Takes("stunnel.connect", "4443", loopback_4443),
      Takes("stunnel.connect", "2001:db8::2:443", {"2001:db8::2:443"}),
      Takes("stunnel.connect", "::1:443", {"::1:443"}),
      Takes("stunnel.connect", "tunnel.example.test:443", {"192.0.2.1:443"}),
      Takes("stunnel.connect", "tunnel6.example.test:443", {"2001:db8::2:443"}),
      Refuses("stunnel.connect", "[2001:db8::2]:443"),
      Refuses("stunnel.connect", "[::1]:443"),
      Refuses("stunnel.connect", "2001:db8::2"),
      Refuses("stunnel.connect", "x:1 y:2"),
      Stricter("stunnel.connect", "", {"::1:0", "127.0.0.1:0"}, "stunnel connects to port 0"),
      Stricter("stunnel.connect", "127.0.0.1:0", {"127.0.0.1:0"}, "port 0"),
  };
}

std::vector<Form> WireGuardForms() {
  return {
      // Address: wg-quick adds each item with ip, IPv4 or IPv6, a host without prefix as /32.
      Takes("wg.local.address", "10.99.0.7/32", {"10.99.0.7/32"}),
      Takes("wg.local.address", "10.99.0.7", {"10.99.0.7/32"}),
      Takes("wg.local.address", "10.99.0.7/32, fd00:99::7/128", {"10.99.0.7/32 fd00:99::7/128"}),
      Takes("wg.local.address", "10.99.0.7/24,fd00:99::7/64", {"10.99.0.7/24 fd00:99::7/64"}),
      Takes("wg.local.address", "fd00:99::7/128", {"fd00:99::7/128"}),
      Takes("wg.local.address", "", {""}),
      Refuses("wg.local.address", "10.99.0.7/33"),
      Refuses("wg.local.address", "node.example.test"),
      Refuses("wg.local.address", "[fd00:99::7]"),
      Stricter("wg.local.address", "10.99.0.7/24 10.99.0.8", {"10.99.0.7/24 10.99.0.8/32"},
               "items without a comma, which AllowedIPs refuses"),
      Stricter("wg.local.address", "10.99.0.7/32,", {"10.99.0.7/32"},
               "an empty item, which AllowedIPs refuses"),
      // AllowedIPs: the subnet, then the hosts after a comma.
      Takes("wg.subnet", "10.100.0.0/24", {"10.100.0.0/24,10.98.0.0/24"}),
      Takes("wg.subnet", "10.100.0.7", {"10.100.0.7/32,10.98.0.0/24"}),
      Takes("wg.subnet", "10.100.0.0/24, fd00::/64", {"10.100.0.0/24,fd00::/64,10.98.0.0/24"}),
      Refuses("wg.subnet", ""),
      Refuses("wg.subnet", "10.100.0.0/33"),
      Refuses("wg.subnet", "10.100.0.0/24 10.9.0.0/16"),
      Refuses("wg.subnet", "tunnel.example.test"),
      Takes("wg.hosts", "", {"10.100.0.0/24"}),
      Takes("wg.hosts", "10.98.0.0/24,10.97.0.0/16", {"10.100.0.0/24,10.98.0.0/24,10.97.0.0/16"}),
      Refuses("wg.hosts", "10.98.0.0/24,"),
      // Endpoint: host:port, IPv6 with or without brackets, names resolved by wg.
      Takes("wg.server.endpoint", "127.0.0.1:51820", {"127.0.0.1:51820"}),
      Takes("wg.server.endpoint", "[2001:db8::1]:51820", {"[2001:db8::1]:51820"}),
      Takes("wg.server.endpoint", "2001:db8::1:51820", {"[2001:db8::1]:51820"}),
      Takes("wg.server.endpoint", "tunnel.example.test:51820", {"192.0.2.1:51820"}),
      Takes("wg.server.endpoint", "tunnel6.example.test:51820", {"[2001:db8::2]:51820"}),
      Refuses("wg.server.endpoint", ""),
      Refuses("wg.server.endpoint", "127.0.0.1"),
      Refuses("wg.server.endpoint", "[::1]"),
      Refuses("wg.server.endpoint", "2001:db8::1"),
      Refuses("wg.server.endpoint", "127.0.0.1:http"),
      Refuses("wg.server.endpoint", "[2001:db8::1]51820"),
      Stricter("wg.server.endpoint", "127.0.0.1:0", {"127.0.0.1:0"}, "port 0"),
      Stricter("wg.server.endpoint", "127.0.0.1:65536", {"127.0.0.1:*"}, "past 65535"),
      Stricter("wg.server.endpoint", "[tunnel.example.test]:51820", {"192.0.2.1:51820"},
               "a name in brackets"),
      // PublicKey: 44 characters of base64 for 32 bytes.
      Takes("wg.server.publickey", kServerKey, {kServerKey}),
      Takes("wg.server.publickey",
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}),
      Refuses("wg.server.publickey", ""),
      Refuses("wg.server.publickey", "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDB="),
      Refuses("wg.server.publickey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg"),
  };
}

std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char c : std::string(info.param.field) + "_" + info.param.value)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Stunnel, ToolForms, ::testing::ValuesIn(StunnelForms()), FormName);
INSTANTIATE_TEST_SUITE_P(WireGuard, ToolForms, ::testing::ValuesIn(WireGuardForms()), FormName);

}  // namespace
