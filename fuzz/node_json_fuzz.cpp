// The node record's JSON as the server or a state file hands it over: decoded, merged into the
// node, written again in both forms, and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "model/json.h"
#include "model/node.h"
#include "support/model_fixtures.h"

namespace {

std::string Compact(const model::Node& n, std::string_view what) {
  auto r = model::EncodeCompact(n);
  FUZZ_CHECK(r.ok(), std::string(what) + ": " + r.err().message());
  return r.value();
}

// Every record the reader fills can be written, and what is written reads back unchanged.
void RoundTrip(const model::Node& n, std::string_view what) {
  const std::string compact = Compact(n, what);
  const auto indented = model::EncodeIndented(n);
  FUZZ_CHECK(indented.ok(), std::string(what) + ": " + indented.err().message());

  for (const std::string* text : {&compact, &indented.value()}) {
    model::Node back;
    const auto err = model::DecodeNode(*text, back);
    FUZZ_CHECK(!err, std::string(what) + ": " + err.message() + " reading " + *text);
    // The private key never leaves the node in this form.
    back.WG.Local.PrivateKey = n.WG.Local.PrivateKey;
    FUZZ_CHECK(back.Equal(n), std::string(what) + ": " + *text);
    FUZZ_CHECK(Compact(back, what) == compact, std::string(what) + ": " + *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const model::Node base = model_fixtures::FullNode();
  static const std::string base_json = Compact(base, "base");

  // A server answer: a fresh record, then what the server owns merged into the node.
  model::Node server;
  (void)model::DecodeNode(text, server);
  RoundTrip(server, "server record");
  model::Node node = base;
  node.MergeFromServer(&server);
  RoundTrip(node, "merged from server");
  model::Node local = server;
  local.MergeFromNode(&base);
  RoundTrip(local, "merged from node");

  // A state file read over the record already held.
  model::Node state = base;
  const common::Error state_err = model::DecodeNode(text, state);
  RoundTrip(state, "state");
  // The shaped reading gives what the whole document gives: the same record, the same error.
  const auto whole = model::json::Parse(text);
  model::Node from_whole = base;
  const common::Error whole_err = whole.ok() ? model::DecodeNode(whole.value(), from_whole) : whole.err();
  FUZZ_CHECK(static_cast<bool>(state_err) == static_cast<bool>(whole_err) &&
                 state_err.message() == whole_err.message(),
             state_err.message() + " | " + whole_err.message());
  FUZZ_CHECK(from_whole.Equal(state) && Compact(from_whole, "whole") == Compact(state, "state"), text);
  // Text that is not JSON fills nothing.
  if (!whole.ok()) FUZZ_CHECK(Compact(state, "state") == base_json, text);
  return 0;
}
