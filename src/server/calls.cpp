#include "server/calls.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/sha256.h"
#include "log/log.h"
#include "model/json.h"
#include "model/server_data.h"
#include "server/exchange.h"

namespace agent {
namespace {

using model::json::Value;

// Where a call goes: the URL as sent, whether it can be sent at all, and the code of the answer
// that does its work.
struct Target {
  const char* method;
  std::string url;
  bool valid;
  long expected;
};

Target NodeTarget(const model::Node& node, const char* method, long expected) {
  // The server address stands in for the URL's host; anything more (a path, user information,
  // white space) would change where the request goes, so it is refused before sending.
  return {method, "https://" + node.Api + "/node/" + http::EscapePathSegment(node.UUID),
          http::ValidServerAddress(node.Api), expected};
}

void Replace(std::string& text, const std::string& secret) {
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
}

// Answers may echo what we sent; neither the token nor the credentials reach the log.
std::string Redact(const model::Node& node, std::string text) {
  if (node.Token.empty()) return text;
  Replace(text, http::BasicCredentials(node.UUID, node.Token).substr(6));
  Replace(text, node.Token);
  return text;
}

// One field of an answer record, read like the node record's fields.
struct Field {
  std::string_view key;
  std::function<common::Error(const Value&)> read;
};

Field Text(std::string_view key, std::string& out) {
  return {key, [key, &out](const Value& v) { return model::json::ReadText(v, key, out); }};
}

const Field* Match(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& f : fields)
    if (model::json::KeyMatches(key, f.key)) return &f;
  return nullptr;
}

// Fills the fields from a JSON answer: unknown keys ignored, absent keys keep the defaults,
// a value of the wrong kind fails (the other keys are still taken, as the record reader does).
common::Error ReadAnswer(std::string_view body, const std::vector<Field>& fields) {
  // Only what the fields read is built: the answer's size must not turn into memory.
  model::json::Shape shape;
  for (const Field& f : fields)
    shape.members.push_back(
        {f.key, f.key == "node" ? model::json::NodeShape().members : std::vector<model::json::Shape>{}});
  common::Result<Value> doc = model::json::Parse(body, shape);
  if (doc.err()) return doc.err();
  if (doc.value().is_null()) return common::Error();
  if (doc.value().kind() != Value::Kind::Object) return common::Error("answer is not a JSON object");
  common::Error first;
  for (const auto& [key, value] : doc.value().members()) {
    const Field* f = Match(fields, key);
    if (f == nullptr) continue;
    if (common::Error err = f->read(value); err && !first) first = err;
  }
  return first;
}

// Why no answer came, for the log: the few words of the status line and the library's own.
std::string CauseText(const http::Failure& f) {
  if (f.detail.empty()) return f.cause;
  if (f.detail.starts_with(f.cause)) return f.detail;
  return f.cause + " (" + f.detail + ")";
}

// Serialises the record, exchanges it with the server and reads the answer into the fields;
// logs the failures of the first two steps. `unreadable` gets the reading error.
common::Result<http::Answer> Send(http::Client& client, const Constants& fixed, const model::Node& node,
                                  const Target& t, const std::vector<Field>& fields,
                                  common::Error& unreadable) {
  common::Result<std::string> body = model::EncodeCompact(node);
  if (body.err()) {
    log::Error("Data serialization failed", {{"error", body.err()}});
    return body.err();
  }
  // Read inside the exchange, so that a malformed answer counts as the server's failure.
  const http::Reader read = [&](const http::Answer& a) {
    unreadable = ReadAnswer(a.body, fields);
    return unreadable;
  };
  common::Result<http::Answer> answer =
      t.valid
          ? client.Exchange(
                fixed, {t.method, t.url, std::move(body).value(), node.UUID, node.Token, t.expected}, read)
          : common::Error("invalid server address \"" + node.Api + "\" for " + t.url);
  if (!answer.ok() && answer.err().stopped()) {
    // Not a failure of the server's: the agent stops, and a registration cut short is made again,
    // with the same identity, at the next start.
    log::Info("Request cut short by the stop", {{"method", t.method}, {"URL", t.url}});
  } else if (!answer.ok()) {
    const std::string cause = t.valid ? CauseText(client.LastFailure()) : "invalid server address";
    log::Error("HTTP request failed", {{"method", t.method}, {"URL", t.url}, {"cause", Redact(node, cause)}});
  }
  return answer;
}

// Bytes a malformed answer's body may take in its record, escaped: a server that answers every
// report with binary must not turn into lines four times its cap.
constexpr size_t kLoggedBody = 4096;
// Texts of an answer ("status", "message", "api") shown in "Request result".
constexpr size_t kLoggedText = 1024;

std::string_view Shown(std::string_view text) { return log::FitText(text, kLoggedText); }

// A malformed answer's body, once; when the same one comes again, only its length and a digest,
// until it changes (a broken proxy answers every cycle with the same page).
void LogMalformed(http::Client& client, const model::Node& node, const Target& t, const http::Answer& a,
                  const common::Error* err) {
  // Redacted whole before it is cut, so that no piece of the token is left at the cut.
  const std::string body = Redact(node, a.body);
  const auto digest = common::Sha256(body);
  const std::string hash = digest.ok() ? common::HexBytes(digest.value()).substr(0, 16) : "";
  std::vector<log::Attr> attrs{{"method", t.method}, {"URL", t.url}};
  const log::Attr length("body_length", static_cast<int64_t>(a.body.size()));
  if (!hash.empty() && client.SameMalformedAsBefore(hash)) {
    attrs.push_back(length);
    attrs.emplace_back("body_hash", hash);
  } else {
    const std::string_view shown = log::FitText(body, kLoggedBody);
    attrs.emplace_back("body", shown);
    if (shown.size() < body.size()) attrs.push_back(length);
  }
  if (err != nullptr) attrs.emplace_back("error", Redact(node, err->message()));
  // A body that stopped coming: what made it stop.
  if (!a.cut.empty()) attrs.emplace_back("cause", a.cut);
  log::Write(log::Level::Error, "Malformed response", std::move(attrs));
}

}  // namespace

common::Result<std::string> NodeAddPUT(http::Client& client, const Constants& fixed,
                                       const model::Node& node) {
  if (node.Status > model::SETUPPED) {
    log::Debug("Already added");
    return "";
  }
  const Target t = NodeTarget(node, "PUT", 201);
  std::string api, status, message;
  common::Error unreadable;
  common::Result<http::Answer> answer =
      Send(client, fixed, node, t, {Text("api", api), Text("status", status), Text("message", message)},
           unreadable);
  if (answer.err()) return answer.err();
  if (unreadable) {
    LogMalformed(client, node, t, answer.value(), nullptr);
    return unreadable;
  }
  if (answer.value().code == 201) {
    // The address becomes every later request's host and is kept in the state file.
    if (std::string why = model::CheckValue(model::FieldKind::ServerAddress, api); !why.empty()) {
      common::Error err("api: " + why);
      log::Error("Server data refused", {{"field", "api"}, {"error", err}});
      return err;
    }
  }
  log::Info("Request result", {{"method", t.method},
                               {"URL", t.url},
                               {"status", Shown(Redact(node, status))},
                               {"message", Shown(Redact(node, message))},
                               {"api", Shown(Redact(node, api))}});
  // A server that could not take the registration (its database down, overloaded) does not know
  // the node: it must register again, not wait for an approval that cannot come.
  if (http::FailedExchange(answer.value().code))
    return common::Error("registration not taken: status code " + std::to_string(answer.value().code));
  return answer.value().code == 201 ? api : "";
}

common::Error NodeStatusPOST(http::Client& client, const Constants& fixed, const model::Node& node) {
  if (node.Status < model::APPROVED) {
    log::Debug("Status not ready");
    return common::Error();
  }
  const Target t = NodeTarget(node, "POST", 202);
  std::string status, message;
  common::Error unreadable;
  common::Result<http::Answer> answer =
      Send(client, fixed, node, t, {Text("status", status), Text("message", message)}, unreadable);
  if (answer.err()) return answer.err();
  if (unreadable) {
    LogMalformed(client, node, t, answer.value(), nullptr);
    return unreadable;
  }
  log::Write(answer.value().code == 202 ? log::Level::Info : log::Level::Warn, "Request result",
             {{"method", t.method},
              {"URL", t.url},
              {"status", Shown(Redact(node, status))},
              {"message", Shown(Redact(node, message))}});
  return common::Error();
}

common::Result<Fetched> NodeStatusGET(http::Client& client, const Constants& fixed, const model::Node& node) {
  if (node.Status < model::WAITING) {
    log::Debug("Status: nothing to request");
    return Fetched{};
  }
  const Target t = NodeTarget(node, "GET", 200);
  std::string status, message;
  model::Node server;
  const Field node_field{"node", [&server](const Value& v) { return model::DecodeNode(v, server); }};
  common::Error unreadable;
  common::Result<http::Answer> answer = Send(
      client, fixed, node, t, {Text("status", status), node_field, Text("message", message)}, unreadable);
  if (answer.err()) return answer.err();
  if (unreadable) {
    LogMalformed(client, node, t, answer.value(), &unreadable);
    return unreadable;
  }
  const bool expected = answer.value().code == 200;
  log::Write(expected ? log::Level::Info : log::Level::Debug, "Request result",
             {{"method", t.method},
              {"URL", t.url},
              {"status", Shown(Redact(node, status))},
              {"message", Shown(Redact(node, message))}});
  if (!expected) return Fetched{answer.value().code, std::nullopt};
  return Fetched{answer.value().code, std::move(server)};
}

}  // namespace agent
