/*
 * Keeps the node records in memory and answers registration, reports and fetches, along with
 * approvals and edits that ask for no credentials. Register files a node with the hash of its
 * password, and Authorise checks later node calls against it. Methods that work on the nodes take
 * the mutex themselves, then call Authorise, NewRecord, Save and Write with it held. The server's
 * address must be set before Load and before the first registration, since both copy it into
 * records. Changes reach the state file at once through Save or, with save_at_exit, through Flush.
 */
#include "registry.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "model/json.h"

namespace devserver {
namespace {

// The registry keeps this digest in place of the password, so the state file can verify a node but
// not reveal its token.
std::string Sha256Hex(const std::string& text) {
  const common::Result<common::Sha256Digest> digest = common::Sha256(text);
  return digest.ok() ? common::HexBytes(digest.value()) : "";
}

model::Timestamp Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  model::Timestamp t;
  t.unix_seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

std::string Quoted(const std::string& s) {
  std::string out;
  model::json::AppendString(out, s);
  return out;
}

// The record as the server shows it: never a credential.
std::string RecordJson(model::Node record) {
  // The record is a copy, so clearing here leaves the stored one alone. A failed encoding becomes
  // a JSON null, which keeps the surrounding object well formed.
  record.Token.clear();
  record.WG.Local.PrivateKey.clear();
  common::Result<std::string> json = model::EncodeCompact(record);
  return json.ok() ? json.value() : "null";
}

Reply Error(int code, const std::string& message) { return {code, StatusJson("error", message)}; }

}  // namespace

// `extra` goes in as it is, so it must be finished JSON members without a leading comma, such as
// "node":{}; status and message are escaped here.
std::string StatusJson(const std::string& status, const std::string& message, const std::string& extra) {
  std::string out = "{\"status\":" + Quoted(status) + ",\"message\":" + Quoted(message);
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

Registry::Registry(Settings s) : settings_(std::move(s)) {}

// Fills `denied` only when it returns null. The returned pointer leads into nodes_, so it may be
// used only while the caller still holds the mutex.
Registry::Entry* Registry::Authorise(const std::string& uuid, const std::string& user,
                                     const std::string& password, Reply& denied) {
  auto it = nodes_.find(uuid);
  if (it == nodes_.end()) {
    denied = Error(404, "unknown node");
    return nullptr;
  }
  if (user != uuid || Sha256Hex(password) != it->second.token_sha256) {
    denied = Error(401, "wrong credentials");
    return nullptr;
  }
  return &it->second;
}

// Starts from what the node reported and overwrites the fields the server owns with the configured
// data. Each call uses up a number, so Register calls it only after the credentials have passed.
model::Node Registry::NewRecord(const model::Node& reported) {
  const model::Node& d = settings_.data;
  model::Node r = reported;
  r.ID = next_id_++;
  r.CreatedAt = r.UpdatedAt = Now();
  r.DeletedAt = {};
  r.Api = d.Api.empty() ? settings_.api : d.Api;
  if (!d.Hostname.empty()) r.Hostname = d.Hostname;
  r.WG.Subnet = d.WG.Subnet;
  r.WG.Hosts = d.WG.Hosts;
  r.WG.Local.Address = d.WG.Local.Address;
  // "{n}" in the address template becomes the node's number plus one (the gateway is .1);
  // "{n16}" the same number as two address bytes ("1.245" for 501), for more than 254 nodes.
  if (const size_t at = r.WG.Local.Address.find("{n}"); at != std::string::npos)
    r.WG.Local.Address.replace(at, 3, std::to_string(r.ID + 1));
  // The search for "{n}" cannot hit this placeholder, because it needs the brace right after the
  // n. ID 255 gives 256, hence "1.0".
  if (const size_t at = r.WG.Local.Address.find("{n16}"); at != std::string::npos)
    r.WG.Local.Address.replace(
        at, 5, std::to_string((r.ID + 1) / 256 % 256) + "." + std::to_string((r.ID + 1) % 256));
  r.WG.Server = d.WG.Server;
  r.Stunnel.Accept = d.Stunnel.Accept;
  r.Stunnel.Connect = d.Stunnel.Connect;
  r.Screen.Api = d.Screen.Api;
  r.Screen.Version = d.Screen.Version;
  r.Screen.Position = d.Screen.Position;
  // Zero approves at registration and a positive count leaves approval to Fetch. A negative count
  // matches neither, so such a node waits for Approve or an edit.
  r.Status = settings_.approve_after == 0 ? model::APPROVED : model::WAITING;
  return r;
}

// Decoding needs no shared state and happens before the lock. A repeated registration never
// replaces the record: with the right credentials it gets 409 plus the API address, so a node that
// missed the first answer still learns it.
Reply Registry::Register(const std::string& uuid, const std::string& user, const std::string& password,
                         const std::string& body) {
  model::Node reported;
  if (common::Error err = model::DecodeNode(body, reported))
    return Error(400, "unreadable node record: " + err.message());
  std::lock_guard<std::mutex> lock(mu_);
  const std::string api_member = "\"api\":" + Quoted(settings_.api);
  if (nodes_.count(uuid) != 0) {
    Reply denied;
    if (Authorise(uuid, user, password, denied) == nullptr) return denied;
    return {409, StatusJson("error", "node already registered", api_member)};
  }
  // For an unknown UUID there is nothing to compare with: the password sent now becomes the node's
  // token, which is why it may not be empty.
  if (user != uuid || password.empty()) return Error(401, "credentials must be the node's UUID and a token");
  Entry e;
  e.token_sha256 = Sha256Hex(password);
  e.record = NewRecord(reported);
  nodes_[uuid] = std::move(e);
  Save();
  return {201, "{" + api_member + ",\"status\":\"ok\",\"message\":\"registered, waiting for approval\"}"};
}

// Unlike Register, this requires a known node. The report is merged into the stored record, and
// the UUID and credentials are reset after the merge so that nothing reported can linger in them.
Reply Registry::Report(const std::string& uuid, const std::string& user, const std::string& password,
                       const std::string& body) {
  model::Node reported;
  if (common::Error err = model::DecodeNode(body, reported))
    return Error(400, "unreadable node record: " + err.message());
  std::lock_guard<std::mutex> lock(mu_);
  Reply denied;
  Entry* e = Authorise(uuid, user, password, denied);
  if (e == nullptr) return denied;
  e->record.MergeFromNode(&reported);
  e->record.UUID = uuid;  // the record stays filed under its own name
  e->record.Token.clear();
  e->record.WG.Local.PrivateKey.clear();
  e->record.UpdatedAt = Now();
  Save();
  return {202, StatusJson("ok", "status received")};
}

// Polling drives the automatic approval. With approve_after 3, the first two fetches answer
// "waiting for approval"; the third raises the count to 3, approves, and already returns the
// approved record. Once approved, a fetch changes nothing and skips the save.
Reply Registry::Fetch(const std::string& uuid, const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  Reply denied;
  Entry* e = Authorise(uuid, user, password, denied);
  if (e == nullptr) return denied;
  if (e->record.Status == model::WAITING) {
    ++e->polls;
    if (settings_.approve_after > 0 && e->polls >= settings_.approve_after)
      e->record.Status = model::APPROVED;
    Save();
  }
  const std::string message = e->record.Status == model::WAITING ? "waiting for approval" : "node record";
  return {200, StatusJson("ok", message, "\"node\":" + RecordJson(e->record))};
}

bool Registry::Approve(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(uuid);
  if (it == nodes_.end()) return false;
  // Only ever raises the status, so a node already at APPROVED or beyond keeps what it has.
  if (it->second.record.Status < model::APPROVED) it->second.record.Status = model::APPROVED;
  Save();
  return true;
}

Reply Registry::Edit(const std::string& uuid, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(uuid);
  if (it == nodes_.end()) return Error(404, "unknown node");
  // Decoding goes into a copy, so a body that fails halfway leaves the stored record untouched.
  model::Node edited = it->second.record;
  if (common::Error err = model::DecodeNode(body, edited)) return Error(400, err.message());
  edited.UUID = uuid;
  edited.Token.clear();
  edited.WG.Local.PrivateKey.clear();
  edited.UpdatedAt = Now();
  it->second.record = std::move(edited);
  Save();
  return {200, StatusJson("ok", "node updated", "\"node\":" + RecordJson(it->second.record))};
}

std::string Registry::NodesJson() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "{";
  for (const auto& [uuid, e] : nodes_) {
    // The opening brace alone has size 1, so anything longer means a node was already written and
    // a comma is due.
    if (out.size() > 1) out += ",";
    out +=
        Quoted(uuid) + ":{\"polls\":" + std::to_string(e.polls) + ",\"record\":" + RecordJson(e.record) + "}";
  }
  return out + "}";
}

size_t Registry::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return nodes_.size();
}

// Writes even with save_at_exit set, which makes it the one point where such a registry reaches
// the disk.
void Registry::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  Write();
}

// Runs with mu_ held by the caller; locking it again here would deadlock, as std::mutex is not
// recursive.
void Registry::Save() {
  if (!settings_.save_at_exit) Write();
}

// Rewrites the whole file from memory each time, so the cost of one change grows with the number
// of nodes.
void Registry::Write() {
  if (settings_.state_file.empty()) return;
  std::string out = "{\"next_id\":" + std::to_string(next_id_) + ",\"nodes\":[";
  bool first = true;
  for (const auto& [uuid, e] : nodes_) {
    if (!first) out += ",";
    first = false;
    out += "{\"uuid\":" + Quoted(uuid) + ",\"token_sha256\":" + Quoted(e.token_sha256) +
           ",\"polls\":" + std::to_string(e.polls) + ",\"record\":" + RecordJson(e.record) + "}";
  }
  out += "]}\n";
  const std::string tmp = settings_.state_file + ".tmp";
  // A newly created file gets mode 0600 under this mask. The mask belongs to the whole process, so
  // it is put back right after the write.
  const mode_t old = umask(077);
  { std::ofstream(tmp, std::ios::trunc) << out; }
  umask(old);
  // The stream was closed at the end of its block, so the text is written out before the rename
  // puts it in place; a reader finds the old file or the new one, not a partial one.
  std::rename(tmp.c_str(), settings_.state_file.c_str());
}

// A missing file counts as success, an unreadable document as failure. Entries read before a bad
// item stay in nodes_, so a caller must not carry on after false.
bool Registry::Load() {
  if (settings_.state_file.empty()) return true;
  std::ifstream in(settings_.state_file);
  if (!in) return true;  // nothing saved yet
  std::stringstream ss;
  ss << in.rdbuf();
  common::Result<model::json::Value> doc = model::json::Parse(ss.str());
  if (!doc.ok() || doc.value().Find("nodes") == nullptr) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Restored so that new nodes do not reuse the numbers, and with them the addresses, of saved
  // ones.
  if (const auto* n = doc.value().Find("next_id")) next_id_ = std::strtoull(n->text().c_str(), nullptr, 10);
  for (const auto& item : doc.value().Find("nodes")->items()) {
    const auto* uuid = item.Find("uuid");
    const auto* hash = item.Find("token_sha256");
    const auto* record = item.Find("record");
    if (uuid == nullptr || hash == nullptr || record == nullptr) return false;
    Entry e;
    e.token_sha256 = hash->text();
    // Optional; restoring it lets a waiting node continue towards approval after a restart instead
    // of counting from zero.
    if (const auto* polls = item.Find("polls")) e.polls = std::atoi(polls->text().c_str());
    if (model::DecodeNode(*record, e.record)) return false;
    // The server may listen elsewhere now; nodes must follow it.
    e.record.Api = settings_.data.Api.empty() ? settings_.api : settings_.data.Api;
    nodes_[uuid->text()] = std::move(e);
  }
  return true;
}

}  // namespace devserver
