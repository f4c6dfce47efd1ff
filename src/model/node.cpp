// Placeholder until this concern is built.
#include "model/node.h"

namespace model {

std::string StatusToString(NodeStatus) { return "UNKNOWN"; }
bool Node::Equal(const Node&) const { return false; }
bool Node::Auth(std::string_view) const { return false; }
common::Result<std::string> Node::MarshalBinary() const { return {"", common::Error("not implemented")}; }
common::Error Node::UnmarshalBinary(std::string_view) { return common::Error("not implemented"); }

}  // namespace model
