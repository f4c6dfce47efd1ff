// Status names and the record's own small operations.
#include "model/node.h"

#include "model/json.h"

namespace model {

std::string StatusToString(NodeStatus s) {
  static const char* const kNames[] = {"NEW",       "SETUPPED",   "WAITING",   "APPROVED",
                                       "CONNECTED", "CONFIGURED", "ACTIVATED", "BANNED"};
  if (s < NEW || s > BANNED) return "UNKNOWN";
  return kNames[StatusNumber(s)];
}

std::ostream& operator<<(std::ostream& os, NodeStatus s) {
  return os << StatusToString(s) << "(" << StatusNumber(s) << ")";
}

bool Node::Equal(const Node& o) const {
  return UUID == o.UUID && Type == o.Type && Token == o.Token && Hostname == o.Hostname &&
         Version == o.Version && Api == o.Api && WG.Subnet == o.WG.Subnet && WG.Hosts == o.WG.Hosts &&
         WG.Local.Address == o.WG.Local.Address && WG.Local.PublicKey == o.WG.Local.PublicKey &&
         WG.Local.PrivateKey == o.WG.Local.PrivateKey && WG.Server.Endpoint == o.WG.Server.Endpoint &&
         WG.Server.PublicKey == o.WG.Server.PublicKey && Status == o.Status;
}

// Compares every byte whatever the first difference, so the time taken tells nothing of how much
// of the token was guessed right.
bool Node::Auth(std::string_view text) const {
  if (text.size() != Token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(text[i]) ^ static_cast<unsigned char>(Token[i])));
  }
  return diff == 0;
}

common::Result<std::string> Node::EncodeJSON() const { return EncodeCompact(*this); }

common::Error Node::DecodeJSON(std::string_view data) { return DecodeNode(data, *this); }

}  // namespace model
