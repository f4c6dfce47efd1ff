// Taking another record's data field by field: what the server owns, or what the node owns.
#include "model/node.h"

namespace model {

namespace {

// Before approval only the approval itself comes from the server; an approved or active node
// keeps its own status; a banned node (or beyond) follows the server entirely.
NodeStatus StatusFromServer(NodeStatus local, NodeStatus server) {
  if (local < APPROVED) return server == APPROVED ? APPROVED : local;
  if (local < BANNED) return local;
  return server;
}

}  // namespace

void Node::MergeFromServer(const Node* server) {
  if (server == nullptr) return;
  const Node& s = *server;
  ID = s.ID;
  CreatedAt = s.CreatedAt;
  UpdatedAt = s.UpdatedAt;
  DeletedAt = s.DeletedAt;
  if (!s.Hostname.empty()) Hostname = s.Hostname;
  if (!s.Api.empty()) Api = s.Api;
  WG.Server.Endpoint = s.WG.Server.Endpoint;
  WG.Server.PublicKey = s.WG.Server.PublicKey;
  WG.Subnet = s.WG.Subnet;
  WG.Hosts = s.WG.Hosts;
  WG.Local.Address = s.WG.Local.Address;
  Stunnel.Accept = s.Stunnel.Accept;
  Stunnel.Connect = s.Stunnel.Connect;
  Screen.Api = s.Screen.Api;
  Screen.Version = s.Screen.Version;
  Screen.Position = s.Screen.Position;
  Status = StatusFromServer(Status, s.Status);
}

void Node::MergeFromNode(const Node* node) {
  if (node == nullptr) return;
  const Node& n = *node;
  UUID = n.UUID;
  Token = n.Token;
  if (Hostname.empty()) Hostname = n.Hostname;
  WG.Local.PrivateKey = n.WG.Local.PrivateKey;
  WG.Local.PublicKey = n.WG.Local.PublicKey;
  Stunnel.Config = n.Stunnel.Config;
  Uptime = n.Uptime;
  Screen.Resolution = n.Screen.Resolution;
  if (Status > APPROVED) Status = n.Status;
}

}  // namespace model
