// Placeholder until this concern is built.
#include "model/json.h"

namespace model {

namespace json {
const Value* Value::Find(std::string_view) const { return nullptr; }
Value Value::Null() { return Value(); }
Value Value::Bool(bool) { return Value(); }
Value Value::Number(std::string) { return Value(); }
Value Value::String(std::string) { return Value(); }
Value Value::Array(std::vector<Value>) { return Value(); }
Value Value::Object(std::vector<std::pair<std::string, Value>>) { return Value(); }
common::Result<Value> Parse(std::string_view) { return {Value(), common::Error("not implemented")}; }
void AppendString(std::string&, std::string_view) {}
common::Error ReadText(const Value&, std::string_view, std::string&) { return common::Error("not implemented"); }
}  // namespace json
common::Result<std::string> EncodeCompact(const Node&) { return {"", common::Error("not implemented")}; }
common::Result<std::string> EncodeIndented(const Node&) { return {"", common::Error("not implemented")}; }
common::Error DecodeNode(std::string_view, Node&) { return common::Error("not implemented"); }
common::Error DecodeNode(const json::Value&, Node&) { return common::Error("not implemented"); }

}  // namespace model
