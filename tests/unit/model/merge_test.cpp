/*
 * Tests how a Node absorbs another Node's fields through MergeFromServer and MergeFromNode. The
 * field tests merge OtherNode into FullNode and compare the result with a FullNode patched by hand
 * with just the fields that merge may take. The status tests run tables over fresh nodes, and the
 * text tests run setup and check functions over two FullNode copies. Type, Version, Geo,
 * Screen.Flipped and Screen.Xorg stand in neither patch list, so both merges are expected to leave
 * them alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "model/json.h"
#include "model/node.h"
#include "support/model_fixtures.h"

namespace {

using model::Node;
using model_fixtures::FullNode;

// A record whose every field differs from FullNode's.
Node OtherNode() {
  Node n;
  n.ID = 77;
  n.CreatedAt = {1000, 1, 60};
  n.UpdatedAt = {2000, 2, -60};
  // Left unset on purpose: taking this value has to clear the target's deletion time, which the
  // server field test checks separately.
  n.DeletedAt = {};
  n.UUID = "other-uuid";
  n.Type = "other-type";
  n.Token = "other-token";
  n.Hostname = "other-host";
  n.Version = "9.9.9";
  n.Api = "other.api";
  // Positional order is subnet, hosts, then Local as address, public key, private key, then Server
  // as endpoint, public key. The merges split Local between them, so a swapped pair here would
  // blur which side supplied what.
  n.WG = {"s2", "h2", {"a2", "lpub2", "lpriv2"}, {"e2", "spub2"}};
  n.Stunnel = {"acc2", "con2", "cfg2"};
  n.Geo = {1.5f, 2.5f};
  n.Screen.Api = "media2";
  n.Screen.Version = 8;
  n.Screen.Flipped = false;
  n.Screen.Xorg = {false, true, false};
  n.Screen.Position = {5, 6};
  n.Screen.Resolution = {600, 800};
  n.Uptime = {1, 2};
  n.Status = model::WAITING;
  return n;
}

std::string Compact(const Node& n) { return model::EncodeCompact(n).value(); }

// Compares whole records through their compact encoding, so one check covers every field the
// encoding carries. The private key is compared on its own, so a difference in it is reported even
// if the encoding omits it.
void ExpectSame(const Node& got, const Node& want, const char* name) {
  EXPECT_EQ(Compact(got), Compact(want)) << name;
  EXPECT_EQ(got.WG.Local.PrivateKey, want.WG.Local.PrivateKey) << name;
}

TEST(ModelMerge, NoSourceChangesNothing) {
  Node n = FullNode();
  n.MergeFromServer(nullptr);
  ExpectSame(n, FullNode(), "server");
  n.MergeFromNode(nullptr);
  ExpectSame(n, FullNode(), "node");
}

TEST(ModelMerge, FromServerTakesOnlyServerFields) {
  Node local = FullNode();
  // The server's WAITING must not replace ACTIVATED. The expected record has no status line
  // because FullNode already holds ACTIVATED.
  local.Status = model::ACTIVATED;
  const Node server = OtherNode();
  local.MergeFromServer(&server);

  Node want = FullNode();
  want.ID = server.ID;
  want.CreatedAt = server.CreatedAt;
  want.UpdatedAt = server.UpdatedAt;
  want.DeletedAt = server.DeletedAt;
  want.Hostname = server.Hostname;
  want.Api = server.Api;
  want.WG.Server = server.WG.Server;
  want.WG.Subnet = server.WG.Subnet;
  want.WG.Hosts = server.WG.Hosts;
  // Only the address inside Local comes from the server. Assigning Local as a whole would also
  // expect the server's key pair, which belongs to the node.
  want.WG.Local.Address = server.WG.Local.Address;
  want.Stunnel.Accept = server.Stunnel.Accept;
  want.Stunnel.Connect = server.Stunnel.Connect;
  want.Screen.Api = server.Screen.Api;
  want.Screen.Version = server.Screen.Version;
  want.Screen.Position = server.Screen.Position;
  ExpectSame(local, want, "server fields");
  EXPECT_FALSE(local.DeletedAt.set);
}

TEST(ModelMerge, FromNodeTakesOnlyNodeFields) {
  Node target = FullNode();
  const Node node = OtherNode();
  target.MergeFromNode(&node);

  Node want = FullNode();
  want.UUID = node.UUID;
  want.Token = node.Token;
  want.WG.Local.PrivateKey = node.WG.Local.PrivateKey;
  want.WG.Local.PublicKey = node.WG.Local.PublicKey;
  // Stunnel is divided too: Config comes from the node, while Accept and Connect come from the
  // server.
  want.Stunnel.Config = node.Stunnel.Config;
  want.Uptime = node.Uptime;
  want.Screen.Resolution = node.Screen.Resolution;
  want.Status = node.Status;  // target was ACTIVATED, above APPROVED
  ExpectSame(target, want, "node fields");
}

// Up to ACTIVATED the server can change the status in one way only, by raising a value below
// APPROVED to exactly APPROVED; WAITING with ACTIVATED stays WAITING. From BANNED, and from the
// out-of-range 8 and 9, whatever the server reports is taken, even -5. A negative local status
// counts as below APPROVED.
TEST(ModelMerge, ServerStatusRule) {
  struct Case {
    model::NodeStatus local, server, want;
  };
  const Case cases[] = {
      {model::WAITING, model::APPROVED, model::APPROVED},
      {model::WAITING, model::ACTIVATED, model::WAITING},
      {model::WAITING, model::BANNED, model::WAITING},
      {model::NEW, model::APPROVED, model::APPROVED},
      {model::SETUPPED, model::NEW, model::SETUPPED},
      {model::NodeStatus{-1}, model::APPROVED, model::APPROVED},
      {model::NodeStatus{-1}, model::CONNECTED, model::NodeStatus{-1}},
      {model::APPROVED, model::NEW, model::APPROVED},
      {model::CONNECTED, model::BANNED, model::CONNECTED},
      {model::ACTIVATED, model::BANNED, model::ACTIVATED},
      {model::BANNED, model::WAITING, model::WAITING},
      {model::BANNED, model::ACTIVATED, model::ACTIVATED},
      {model::NodeStatus{9}, model::NEW, model::NEW},
      {model::NodeStatus{8}, model::NodeStatus{-5}, model::NodeStatus{-5}},
  };
  for (const auto& c : cases) {
    Node local;
    local.Status = c.local;
    Node server;
    server.Status = c.server;
    local.MergeFromServer(&server);
    EXPECT_EQ(local.Status, c.want) << "local " << c.local << " server " << c.server;
  }
}

// The node's status is taken only when the target is already above APPROVED. APPROVED itself is
// not enough, so APPROVED with ACTIVATED stays APPROVED, while CONNECTED with SETUPPED may go
// backwards to SETUPPED.
TEST(ModelMerge, NodeStatusRule) {
  struct Case {
    model::NodeStatus target, node, want;
  };
  const Case cases[] = {
      {model::APPROVED, model::ACTIVATED, model::APPROVED},
      {model::CONNECTED, model::SETUPPED, model::SETUPPED},
      {model::WAITING, model::ACTIVATED, model::WAITING},
      {model::ACTIVATED, model::BANNED, model::BANNED},
      {model::NodeStatus{9}, model::WAITING, model::WAITING},
      {model::NodeStatus{-1}, model::ACTIVATED, model::NodeStatus{-1}},
  };
  for (const auto& c : cases) {
    Node target;
    target.Status = c.target;
    Node node;
    node.Status = c.node;
    target.MergeFromNode(&node);
    EXPECT_EQ(target.Status, c.want) << "target " << c.target << " node " << c.node;
  }
}

TEST(ModelMerge, ProtectedAndOverwrittenTexts) {
  // One row: setup edits both records before the merge, from_server picks the merge method, and
  // check looks only at the merged local record.
  struct Case {
    const char* name;
    std::function<void(Node& local, Node& source)> setup;
    bool from_server;
    std::function<void(const Node&)> check;
  };
  const Case cases[] = {
      {"empty server hostname kept",
       [](Node& l, Node& s) {
         l.Hostname = "mine";
         s.Hostname = "";
       },
       true, [](const Node& n) { EXPECT_EQ(n.Hostname, "mine"); }},
      {"server hostname replaces",
       [](Node& l, Node& s) {
         l.Hostname = "mine";
         s.Hostname = "theirs";
       },
       true, [](const Node& n) { EXPECT_EQ(n.Hostname, "theirs"); }},
      {"empty server api kept",
       [](Node& l, Node& s) {
         l.Api = "mine";
         s.Api = "";
       },
       true, [](const Node& n) { EXPECT_EQ(n.Api, "mine"); }},
      {"server api replaces",
       [](Node& l, Node& s) {
         l.Api = "mine";
         s.Api = "theirs";
       },
       true, [](const Node& n) { EXPECT_EQ(n.Api, "theirs"); }},
      {"empty subnet overwrites",
       [](Node& l, Node& s) {
         // Unlike Hostname and Api, an empty subnet from the server is a real value and wipes the
         // local one.
         l.WG.Subnet = "10.0.0.0/8";
         s.WG.Subnet = "";
       },
       true, [](const Node& n) { EXPECT_EQ(n.WG.Subnet, ""); }},
      {"null deletion clears",
       [](Node& l, Node& s) {
         l.DeletedAt = {true, {1, 0, 0}};
         // Source starts as a FullNode, so the JSON null has to leave its DeletedAt unset for the
         // merge to clear the local one. DecodeJSON's result tests false on success. A failed
         // ASSERT here leaves only this lambda, not the test.
         ASSERT_FALSE(s.DecodeJSON(R"({"DeletedAt":null})"));
       },
       true, [](const Node& n) { EXPECT_FALSE(n.DeletedAt.set); }},
      {"server deletion is taken",
       [](Node& l, Node& s) {
         l.DeletedAt = {};
         s.DeletedAt = {true, {5, 6, 7}};
       },
       true,
       [](const Node& n) {
         // The extra parentheses keep the commas inside the braces from splitting the macro's
         // arguments.
         EXPECT_EQ(n.DeletedAt, (model::OptionalTimestamp{true, {5, 6, 7}}));
       }},
      {"identity never from server",
       [](Node& l, Node& s) {
         l.UUID = "u";
         l.Token = "t";
         s.UUID = "U";
         s.Token = "T";
         // Only the source's keys are replaced, so the local record must still show FullNode's key
         // pair afterwards.
         s.WG.Local = {"a", "pub", "priv"};
       },
       true,
       [](const Node& n) {
         EXPECT_EQ(n.UUID, "u");
         EXPECT_EQ(n.Token, "t");
         EXPECT_EQ(n.WG.Local.PublicKey, FullNode().WG.Local.PublicKey);
         EXPECT_EQ(n.WG.Local.PrivateKey, FullNode().WG.Local.PrivateKey);
       }},
      {"target hostname kept",
       [](Node& l, Node& s) {
         // From a node, the hostname only fills a gap: it is copied when the target has none, the
         // reverse of the server merge, where a non-empty source wins.
         l.Hostname = "mine";
         s.Hostname = "theirs";
       },
       false, [](const Node& n) { EXPECT_EQ(n.Hostname, "mine"); }},
      {"empty target takes node hostname",
       [](Node& l, Node& s) {
         l.Hostname = "";
         s.Hostname = "theirs";
       },
       false, [](const Node& n) { EXPECT_EQ(n.Hostname, "theirs"); }},
      {"empty target takes empty hostname",
       [](Node& l, Node& s) {
         l.Hostname = "";
         s.Hostname = "";
       },
       false, [](const Node& n) { EXPECT_EQ(n.Hostname, ""); }},
  };
  for (const auto& c : cases) {
    // The checks print no row name themselves, so the trace is what ties a failure to its case.
    SCOPED_TRACE(c.name);
    Node local = FullNode();
    Node source = FullNode();
    c.setup(local, source);
    if (c.from_server)
      local.MergeFromServer(&source);
    else
      local.MergeFromNode(&source);
    c.check(local);
  }
}

// An answer holding only a status decodes to a node whose other fields are empty. Merging it still
// raises WAITING to APPROVED, but also blanks the fields that are copied unconditionally.
TEST(ModelMerge, AnswerWithoutRecordsEmptiesAlwaysCopiedFields) {
  Node server;
  ASSERT_FALSE(server.DecodeJSON(R"({"status":3})"));
  Node local = FullNode();
  local.Status = model::WAITING;
  local.MergeFromServer(&server);
  EXPECT_EQ(local.Status, model::APPROVED);
  EXPECT_EQ(local.WG.Subnet, "");
  EXPECT_EQ(local.WG.Server.Endpoint, "");
  EXPECT_EQ(local.Stunnel.Accept, "");
  EXPECT_EQ(local.Screen.Version, 0);
  EXPECT_EQ(local.Screen.Position.X, 0);
  // Hostname and Api survive because empty server values are skipped; Stunnel.Config survives
  // because the server merge does not touch it.
  EXPECT_EQ(local.Hostname, FullNode().Hostname);
  EXPECT_EQ(local.Api, FullNode().Api);
  EXPECT_EQ(local.Stunnel.Config, FullNode().Stunnel.Config);
}

// Source and target are the same object here, so a merge that cleared a field before reading it
// would lose the value.
TEST(ModelMerge, SelfMergeIsHarmless) {
  Node n = FullNode();
  n.MergeFromServer(&n);
  n.MergeFromNode(&n);
  ExpectSame(n, FullNode(), "self");
}

}  // namespace
