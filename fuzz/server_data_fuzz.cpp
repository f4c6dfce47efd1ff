// Node data from the server, through the check that takes it in and the templates that write it
// to files root-run programs read. Whatever the server sends, no rendered file has another
// line or section than the template gives a well-formed record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "device/templates.h"
#include "model/json.h"
#include "model/node.h"
#include "model/server_data.h"
#include "support/model_fixtures.h"

namespace {

const char* const kTemplates[] = {"wgconf", "stunnel", "vistrel"};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A line's fixed part: up to and with " = ", or the whole line when it has no value.
std::string_view Head(std::string_view line) {
  const size_t eq = line.find(" = ");
  return eq == std::string_view::npos ? line : line.substr(0, eq + 3);
}

// The well-formed record every rendering is held to.
model::Node WellFormed() {
  model::Node n = model_fixtures::FullNode();
  n.WG.Local.PrivateKey = "ME5zYTBtZDVmdzNqcmN3b2hsb2ZmNmY2dXY4aXh3cTY=";
  n.WG.Server.PublicKey = "ZGV2c2VydmVyLXdpcmVndWFyZC1wdWJsaWMta2V5MDA=";
  return n;
}

const std::string& Reference(const char* name) {
  static const auto render = [](const char* tpl) {
    auto t = agent::GetTemplate(tpl);
    FUZZ_CHECK(t.ok() && t.value(), tpl);
    auto r = t.value()->Render(WellFormed());
    FUZZ_CHECK(r.ok(), r.err().message());
    return r.value();
  };
  static const std::string refs[] = {render(kTemplates[0]), render(kTemplates[1]), render(kTemplates[2])};
  for (size_t i = 0; i < 3; ++i)
    if (std::string_view(name) == kTemplates[i]) return refs[i];
  fuzzcheck::Fail(__FILE__, __LINE__, "template", name);
}

// The rendering of `node` by every template: refused, or line for line what the well-formed
// record gives, with only the values differing.
void ExpectSameShape(const model::Node& node, bool must_render) {
  for (const char* name : kTemplates) {
    auto tpl = agent::GetTemplate(name);
    const auto r = tpl.value()->Render(node);
    if (!r.ok()) {
      FUZZ_CHECK(!must_render, std::string(name) + " refused checked data: " + r.err().message());
      continue;
    }
    const std::string& text = r.value();
    FUZZ_CHECK(text.find('\r') == std::string::npos && text.find('\0') == std::string::npos, text);
    FUZZ_CHECK(!text.empty() && text.back() == '\n', text);
    const auto got = Lines(text);
    const auto want = Lines(Reference(name));
    FUZZ_CHECK(got.size() == want.size(), std::string(name) + " line count:\n" + text);
    for (size_t i = 0; i < got.size(); ++i) {
      FUZZ_CHECK(got[i].starts_with(Head(want[i])),
                 std::string(name) + " line " + std::to_string(i + 1) + ": " + std::string(got[i]));
      // Section headers and comments are the template's own lines.
      const bool fixed = !want[i].empty() && (want[i][0] == '[' || want[i][0] == '#');
      if (fixed) FUZZ_CHECK(got[i] == want[i], std::string(got[i]));
      if (!fixed) FUZZ_CHECK(got[i].empty() == want[i].empty(), std::string(got[i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const model::Node base = WellFormed();

  model::Node server;
  (void)model::DecodeNode(text, server);
  std::string field;
  const common::Error refused = model::CheckServerData(server, &field);
  if (refused) {
    FUZZ_CHECK(!field.empty() && refused.message().starts_with(field + ": "), refused.message());
  } else {
    FUZZ_CHECK(field.empty(), field);
  }

  // Before approval the node takes what the field check takes; from approval on, only records
  // whose tunnel files the programs can use.
  std::string waiting_field;
  const bool waiting_refused =
      static_cast<bool>(model::CheckServerRecord(model::WAITING, server, &waiting_field));
  FUZZ_CHECK(waiting_refused == static_cast<bool>(refused) && waiting_field == field, waiting_field);
  std::string active_field;
  const common::Error active_refused = model::CheckServerRecord(model::ACTIVATED, server, &active_field);
  FUZZ_CHECK(!refused || (active_refused && active_field == field), active_field);
  if (active_refused)
    FUZZ_CHECK(active_refused.message().starts_with(active_field + ": "), active_refused.message());

  // The ping's source is an IPv4 address of the list, or none.
  if (!refused) {
    const std::string src = model::FirstIPv4(server.WG.Local.Address);
    FUZZ_CHECK(src.empty() || server.WG.Local.Address.find(src) != std::string::npos, src);
    FUZZ_CHECK(src.find_first_not_of("0123456789.") == std::string::npos, src);
  }

  model::Node node = base;
  node.MergeFromServer(&server);
  // Taken in: every template renders it, to the template's lines.
  // Refused: should it reach a template anyway, the renderer is the second wall.
  ExpectSameShape(node, !refused);
  // Taken in by an active node: no tunnel line its program refuses for an empty value (wg-quick
  // takes an empty Address: the interface then has none).
  if (!active_refused) {
    for (const char* name : {"wgconf", "stunnel"}) {
      const auto text = agent::GetTemplate(name).value()->Render(node).value();
      for (const std::string_view line : Lines(text)) {
        if (line.starts_with("Address = ")) continue;
        FUZZ_CHECK(!line.ends_with(" = ") && !line.starts_with("AllowedIPs = ,"),
                   std::string(name) + ": " + std::string(line));
      }
    }
  }
  return 0;
}
