// What the server may put into the fields it owns.
#include <gtest/gtest.h>

#include <functional>

#include "model/json.h"
#include "model/server_data.h"
#include "support/model_fixtures.h"

namespace {

using model::Node;

struct FieldCase {
  const char* field;
  std::function<void(Node&, const std::string&)> set;
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

// Values every text field refuses, whatever it is.
const std::vector<std::string>& AlwaysBad() {
  static const std::vector<std::string> v = {
      "127.0.0.1:51820\n[Interface]\nPreUp = id > /tmp/x",
      "10.0.0.1/32\r",
      std::string("10.0.0.1\0", 9),
      "a\tb",
      "a\x7f",
      "a\xC2\x85"
      "b",  // U+0085, a line break to some readers
  };
  return v;
}

std::vector<FieldCase> Cases() {
  const std::vector<std::string> address_good = {"",
                                                 "10.100.0.2/32",
                                                 "127.0.0.1",
                                                 "10.100.0.0/24",
                                                 "10.8.0.0/16,10.9.0.0/16",
                                                 "10.8.0.0/16, 10.9.0.0/16",
                                                 "fd00::2/128",
                                                 "10.0.0.2/32, fd00::2/64",
                                                 "0.0.0.0/0"};
  const std::vector<std::string> address_bad = {
      "10.0.0.1/33",  "fd00::1/129",          "10.0.0.256",   "10.0.0.1/",
      "10.0.0.1/-1",  "10.0.0.0/24,",         ",10.0.0.0/24", "host.example",
      "10.0.0.1 # x", "10.0.0.1/24 10.0.0.2", "[fd00::1]"};
  // wg reads an unbracketed IPv6 endpoint by its last colon, as stunnel does.
  const std::vector<std::string> hostport_good = {"",
                                                  "127.0.0.1:51820",
                                                  "vpn.example.net:443",
                                                  "[::1]:51820",
                                                  "[fd00::1]:1",
                                                  "gw-1.example_net.test:65535",
                                                  "::1:51820",
                                                  "2001:db8::1:51820"};
  const std::vector<std::string> hostport_bad = {
      "127.0.0.1",        "127.0.0.1:0", "127.0.0.1:65536", "[::1]",
      "[zz::1]:1",        "a b:1",       "host:port",       "-bad.example:1",
      "a..b:1",           "user@host:1", "host:1/path",     "127.0.0.1:51820 # x",
      "host:+1",          "2001:db8::1", "[::1]51820",      "[vpn.example.net]:51820",
      "10.0.0.256:51820", "127.1:51820", "127.0.0.1:http"};
  return {
      {"hostname",
       [](Node& n, const std::string& v) { n.Hostname = v; },
       {"", "screen-42", "Écran du hall", "a b"},
       {}},
      {"api",
       [](Node& n, const std::string& v) { n.Api = v; },
       {"", "127.0.0.1:8443", "srv.example.test", "[::1]:443", "10.0.0.1"},
       {"srv/x", "user@srv", "srv:1?x", "::1", "srv:99999", "srv srv"}},
      {"wg.subnet", [](Node& n, const std::string& v) { n.WG.Subnet = v; }, address_good, address_bad},
      {"wg.hosts", [](Node& n, const std::string& v) { n.WG.Hosts = v; }, address_good, address_bad},
      {"wg.local.address", [](Node& n, const std::string& v) { n.WG.Local.Address = v; }, address_good,
       address_bad},
      {"wg.server.endpoint", [](Node& n, const std::string& v) { n.WG.Server.Endpoint = v; }, hostport_good,
       hostport_bad},
      {"wg.server.publickey",
       [](Node& n, const std::string& v) { n.WG.Server.PublicKey = v; },
       {"", "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA=", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
       {"SPUB=", "c2VydmVy", "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA",
        "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA==",
        "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDB=",  // low bits set: 33 bytes' worth
        "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5M*A=", " ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA"}},
      // stunnel's own forms: IPv6 without brackets, the port after the last colon.
      {"stunnel.accept",
       [](Node& n, const std::string& v) { n.Stunnel.Accept = v; },
       {"", "127.0.0.1:51821", "51821", ":::51821", "::1:51821", "2001:db8::2:443", "localhost:51821"},
       {"0", "70000", "127.0.0.1", "a b:1", "51821 # x", "[::1]:4443", "[2001:db8::2]:443", "::51821",
        ":51821", "*:51821", "2001:db8::2", "127.0.0.1:https", " 51821", "127.0.0.1:0x10"}},
      {"stunnel.connect",
       [](Node& n, const std::string& v) { n.Stunnel.Connect = v; },
       {"", "127.0.0.1:4443", "tunnel.example.test:443", "4443", "2001:db8::2:443", ":::443"},
       {"tunnel.example.test", "x:1 y:2", "[2001:db8::2]:443", "127.0.0.1:0", "[::1]"}},
      {"screen.api",
       [](Node& n, const std::string& v) { n.Screen.Api = v; },
       {"", "http://127.0.0.1:8080", "media.server", "https://media.example.net/api?x=1&y=2"},
       {}},
  };
}

TEST(ServerData, EachFieldByItsKind) {
  for (const FieldCase& c : Cases()) {
    for (const std::string& v : c.good) {
      SCOPED_TRACE(std::string(c.field) + " good " + v);
      Node n;
      c.set(n, v);
      std::string field = "stale";
      const common::Error err = model::CheckServerData(n, &field);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(field, "");
    }
    std::vector<std::string> bad = c.bad;
    bad.insert(bad.end(), AlwaysBad().begin(), AlwaysBad().end());
    for (const std::string& v : bad) {
      SCOPED_TRACE(std::string(c.field) + " bad " + v);
      Node n;
      c.set(n, v);
      std::string field;
      const common::Error err = model::CheckServerData(n, &field);
      ASSERT_TRUE(err);
      EXPECT_EQ(field, c.field);
      EXPECT_TRUE(err.message().starts_with(std::string(c.field) + ": ")) << err.message();
      // The reason never carries the value's line breaks on.
      EXPECT_EQ(err.message().find_first_of(std::string("\r\n\0", 3)), std::string::npos) << err.message();
    }
  }
}

TEST(ServerData, ReasonsNameTheFault) {
  struct Case {
    model::FieldKind kind;
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {model::FieldKind::HostPort, "127.0.0.1:1\n[Interface]", "holds a line feed"},
      {model::FieldKind::Text, "a\rb", "holds a carriage return"},
      {model::FieldKind::Text, std::string("a\0b", 3), "holds a NUL byte"},
      {model::FieldKind::Text, "a\x1b[2Jb", "holds a control character"},
      {model::FieldKind::AddressList, "10.0.0.0/24,10.1.0.0/33",
       "\"10.1.0.0/33\" is not an IP address or address/prefix"},
      {model::FieldKind::HostPort, "vpn.example.net", "\"vpn.example.net\" is not a host:port"},
      {model::FieldKind::WireGuardKey, "SPUB=", "\"SPUB=\" is not 44 characters of base64 ending in '='"},
      {model::FieldKind::ServiceAddress, "[2001:db8::2]:443",
       "\"[2001:db8::2]:443\" is not a host:port or a port: stunnel takes IPv6 without brackets"},
      {model::FieldKind::ServiceAddress, "[::1]", "\"[::1]\" is not a host:port or a port"},
  };
  for (const Case& c : cases) EXPECT_EQ(model::CheckValue(c.kind, c.value), c.why) << c.value;
}

TEST(ServerData, FirstRefusedFieldInRecordOrderAndOthersIgnored) {
  Node n;
  // Not the server's to set: the check leaves them to their own owners.
  n.Type = "a\nb";
  n.Token = "a\nb";
  n.UUID = "a\nb";
  n.Stunnel.Config = "a\nb";
  EXPECT_FALSE(model::CheckServerData(n));
  n.Stunnel.Connect = "x\n";
  n.WG.Server.Endpoint = "y\n";
  std::string field;
  ASSERT_TRUE(model::CheckServerData(n, &field));
  EXPECT_EQ(field, "wg.server.endpoint");
}

// What the development server and the tests' servers send is taken as it is.
TEST(ServerData, WellFormedRecordsPass) {
  const char* records[] = {
      R"({"wg":{"subnet":"10.100.0.0/24","local":{"address":"10.100.0.2/32"},
          "server":{"endpoint":"127.0.0.1:51820","publickey":"ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA="}},
          "stunnel":{"accept":"127.0.0.1:51821","connect":"127.0.0.1:4443"},
          "screen":{"api":"http://127.0.0.1:8080","version":1},"api":"127.0.0.1:40443","status":3})",
      R"({"ID":42,"hostname":"screen-42","api":"127.0.0.1:1","wg":{"subnet":"10.100.0.0/24",
          "hosts":"10.100.0.0/16","local":{"address":"127.0.0.1"},"server":{"endpoint":"127.0.0.1:51820",
          "publickey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}},
          "stunnel":{"accept":"127.0.0.1:51821","connect":"127.0.0.1:4443"},
          "screen":{"api":"media.server","version":4,"position":{"x":1,"y":2}},"status":3})",
      R"({"status":2})",
      "{}",
  };
  for (const char* text : records) {
    Node n;
    ASSERT_FALSE(model::DecodeNode(text, n)) << text;
    const common::Error err = model::CheckServerData(n);
    EXPECT_FALSE(err) << err.message();
  }
}

// A record that would render a tunnel file its program refuses or cannot use: each such field
// named, with the reason; every other server-owned field may stay empty.
TEST(ServerData, TunnelDataNeedsWhatTheProgramsNeed) {
  struct Case {
    const char* field;
    std::function<void(Node&)> clear;
    std::string why;  // empty: the files still work
  };
  const Case cases[] = {
      {"wg.subnet", [](Node& n) { n.WG.Subnet.clear(); },
       "is empty: WireGuard refuses AllowedIPs without the subnet"},
      {"wg.subnet and wg.hosts", [](Node& n) { n.WG.Subnet.clear(), n.WG.Hosts.clear(); },
       "is empty: WireGuard refuses AllowedIPs without the subnet"},
      {"wg.server.endpoint", [](Node& n) { n.WG.Server.Endpoint.clear(); },
       "is empty: WireGuard refuses an empty Endpoint"},
      {"wg.server.publickey", [](Node& n) { n.WG.Server.PublicKey.clear(); },
       "is empty: WireGuard refuses an empty PublicKey"},
      {"stunnel.accept", [](Node& n) { n.Stunnel.Accept.clear(); },
       "is empty: stunnel would listen on a port the kernel picks"},
      {"stunnel.connect", [](Node& n) { n.Stunnel.Connect.clear(); },
       "is empty: stunnel would connect to port 0"},
      {"wg.hosts", [](Node& n) { n.WG.Hosts.clear(); }, ""},
      {"wg.local.address", [](Node& n) { n.WG.Local.Address.clear(); }, ""},
      {"hostname, api, screen.api", [](Node& n) { n.Hostname.clear(), n.Api.clear(), n.Screen.Api.clear(); },
       ""},
  };
  const Node full = model_fixtures::FullNode();
  EXPECT_FALSE(model::CheckTunnelData(full));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Node n = full;
    c.clear(n);
    std::string field = "stale";
    const common::Error err = model::CheckTunnelData(n, &field);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(field, "");
      continue;
    }
    const std::string named = std::string(c.field).substr(0, std::string(c.field).find(' '));
    ASSERT_TRUE(err);
    EXPECT_EQ(field, named);
    EXPECT_EQ(err.message(), named + ": " + c.why);
  }
  // Several missing: the first in record order.
  Node n = full;
  n.Stunnel.Connect.clear();
  n.WG.Server.PublicKey.clear();
  std::string field;
  ASSERT_TRUE(model::CheckTunnelData(n, &field));
  EXPECT_EQ(field, "wg.server.publickey");
}

// Before approval the node has no tunnel files to lose and takes empty values as they come;
// from approval on, a record that would spoil its files is refused. A value that is not what
// its field is stays refused at every status.
TEST(ServerData, RecordCheckDependsOnTheNodesStatus) {
  Node empty_endpoint = model_fixtures::FullNode();
  empty_endpoint.WG.Server.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  empty_endpoint.WG.Server.Endpoint.clear();
  Node bad_connect = model_fixtures::FullNode();
  bad_connect.WG.Server.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  bad_connect.WG.Server.Endpoint.clear();
  bad_connect.Stunnel.Connect = "[2001:db8::2]:443";
  for (int64_t s = 0; s <= 8; ++s) {
    const auto local = model::NodeStatus{s};
    SCOPED_TRACE(local);
    std::string field = "stale";
    const common::Error err = model::CheckServerRecord(local, empty_endpoint, &field);
    if (local < model::APPROVED) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(field, "");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(field, "wg.server.endpoint");
      EXPECT_EQ(err.message(), "wg.server.endpoint: is empty: WireGuard refuses an empty Endpoint");
    }
    // The value's own fault comes first, whatever else is missing.
    ASSERT_TRUE(model::CheckServerRecord(local, bad_connect, &field));
    EXPECT_EQ(field, "stunnel.connect");
  }
}

// The gateway ping's source: the first IPv4 address of the tunnel addresses, without prefix.
TEST(ServerData, FirstIPv4OfAnAddressList) {
  struct Case {
    std::string list;
    std::string want;
  };
  const Case cases[] = {
      {"10.99.0.7/32", "10.99.0.7"},
      {"10.99.0.7", "10.99.0.7"},
      {"10.99.0.7/32, fd00:99::7/128", "10.99.0.7"},
      {"fd00:99::7/128, 10.99.0.7/32", "10.99.0.7"},
      {"fd00:99::7/128,10.99.0.7/24,10.99.0.8/32", "10.99.0.7"},
      {"  fd00:99::7/128  ,   10.99.0.7/32  ", "10.99.0.7"},
      {"fd00:99::7/128", ""},
      {"fd00:99::7/128, ::ffff:10.0.0.1/128", ""},
      {"", ""},
      {" , ", ""},
      {"10.99.0.7/33, 10.99.0.8", "10.99.0.8"},
      {"10.99.0.256/32", ""},
      {"10.99.0.7/32\n", ""},
      {"host.example", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(model::FirstIPv4(c.list), c.want) << "\"" << c.list << "\"";
}

}  // namespace
