// Placeholder until this concern is built.
#include "model/node.h"

namespace model {

void Node::MergeFromServer(const Node*) {}
void Node::MergeFromNode(const Node*) {}

}  // namespace model
