// The node record's JSON form: writing in key order, reading into an existing record.
#include <array>
#include <vector>

#include "model/json.h"
#include "model/json_detail.h"

namespace model {

namespace {

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) { out_.reserve(indent ? 1200 : 900); }

  void Open() {
    out_.push_back('{');
    ++level_;
    first_ = true;
  }
  void Close() {
    --level_;
    if (!first_) NewLine();
    out_.push_back('}');
    first_ = false;
  }
  void Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    NewLine();
    json::AppendString(out_, k);
    out_ += indent_ ? ": " : ":";
  }
  void Put(std::string_view k, const std::string& v) {
    Key(k);
    json::AppendString(out_, v);
  }
  void Put(std::string_view k, int64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Put(std::string_view k, uint64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Put(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  void Put(std::string_view k, float v) {
    Key(k);
    Take(json::FormatFloat32(v), k);
  }
  void Put(std::string_view k, const Timestamp& t) {
    Key(k);
    out_.push_back('"');
    Take(json::FormatTimestamp(t), k);
    out_.push_back('"');
  }
  void Null(std::string_view k) {
    Key(k);
    out_ += "null";
  }
  void Object(std::string_view k) {
    Key(k);
    Open();
  }

  common::Result<std::string> Finish() {
    if (err_) return err_;
    return std::move(out_);
  }

 private:
  void NewLine() {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(level_) * 2, ' ');
  }
  void Take(const common::Result<std::string>& r, std::string_view k) {
    if (r.err()) {
      if (!err_) err_ = common::Error(r.err().message() + " (field " + std::string(k) + ")");
      return;
    }
    out_ += r.value();
  }

  bool indent_;
  int level_ = 0;
  bool first_ = true;
  std::string out_;
  common::Error err_;
};

// Reading state: the first wrong-kind error, and the error that stopped reading.
struct Reader {
  common::Error wrong;
  common::Error stop;

  void Wrong(common::Error e) {
    if (!wrong) wrong = std::move(e);
  }
};

// Where a value sits, as errors name it: "screen.xorg." and "r".
struct Path {
  std::string_view prefix;
  std::string_view key;
  std::string str() const { return std::string(prefix) + std::string(key); }
};

// One member of a record group: its key (written as is, read as json::KeyMatches matches it),
// how it is read into the group and written from it, and for a nested group the members the
// parser builds for it. The reader, the writer and the parser's shape all come from one table.
template <typename G>
struct Field {
  std::string_view key;
  void (*read)(Reader& r, const json::Value& v, const Path& at, G& group);
  void (*write)(Writer& w, std::string_view key, const G& group);
  std::vector<json::Shape> (*members)() = nullptr;
};

template <typename M>
struct MemberOf;
template <typename G, typename T>
struct MemberOf<T G::*> {
  using Group = G;
};
// The group a pointer to member belongs to.
template <auto M>
using GroupOf = typename MemberOf<decltype(M)>::Group;

// The field a key fills: an exact key first, else the first one equal ignoring ASCII case.
template <typename G, size_t N>
const Field<G>* Match(const std::array<Field<G>, N>& fields, std::string_view key) {
  for (const Field<G>& f : fields)
    if (key == f.key) return &f;
  for (const Field<G>& f : fields)
    if (json::KeyMatches(key, f.key)) return &f;
  return nullptr;
}

template <typename G, size_t N>
void ReadMembers(Reader& r, const json::Value& object, std::string_view prefix, G& group,
                 const std::array<Field<G>, N>& fields) {
  for (const auto& [k, m] : object.members()) {
    if (const Field<G>* f = Match(fields, k)) f->read(r, m, Path{prefix, f->key}, group);
    if (r.stop) return;
  }
}

template <typename G, size_t N>
void WriteMembers(Writer& w, const G& group, const std::array<Field<G>, N>& fields) {
  for (const Field<G>& f : fields) f.write(w, f.key, group);
}

template <typename G, size_t N>
std::vector<json::Shape> ShapeOf(const std::array<Field<G>, N>& fields) {
  std::vector<json::Shape> out;
  out.reserve(N);
  for (const Field<G>& f : fields)
    out.push_back({f.key, f.members ? f.members() : std::vector<json::Shape>{}});
  return out;
}

// A plain value of the field's kind into out; false for a value of another kind (or a number
// outside the field's range).
bool TakeValue(const json::Value& v, std::string& out) {
  if (v.kind() != json::Value::Kind::String) return false;
  out = v.text();
  return true;
}
bool TakeValue(const json::Value& v, bool& out) {
  if (v.kind() != json::Value::Kind::Bool) return false;
  out = v.boolean();
  return true;
}
bool TakeValue(const json::Value& v, int64_t& out) {
  return v.kind() == json::Value::Kind::Number && json::ParseInt64(v.text(), &out);
}
bool TakeValue(const json::Value& v, uint64_t& out) {
  return v.kind() == json::Value::Kind::Number && json::ParseUint64(v.text(), &out);
}
bool TakeValue(const json::Value& v, float& out) {
  return v.kind() == json::Value::Kind::Number && json::ParseFloat32(v.text(), &out);
}

// null leaves the field as it is; a value of another kind is a wrong-kind error that does not
// stop the reading.
template <auto M>
void ReadPlain(Reader& r, const json::Value& v, const Path& at, GroupOf<M>& g) {
  if (v.is_null()) return;
  if (!TakeValue(v, g.*M)) r.Wrong(json::WrongKind(v, at.str()));
}
template <auto M>
void WritePlain(Writer& w, std::string_view k, const GroupOf<M>& g) {
  w.Put(k, g.*M);
}
// A text, number or boolean field.
template <auto M>
constexpr Field<GroupOf<M>> Plain(std::string_view key) {
  return {key, &ReadPlain<M>, &WritePlain<M>};
}

// A time that cannot be read stops the whole read.
void ReadTimestamp(Reader& r, const json::Value& v, const Path& at, Timestamp& out) {
  if (v.kind() != json::Value::Kind::String) {
    r.stop =
        common::Error("json: field " + at.str() + ": time must be a string, got " + json::KindName(v.kind()));
    return;
  }
  auto t = json::ParseTimestamp(v.text());
  if (t.err()) {
    r.stop = common::Error("json: field " + at.str() + ": " + t.err().message());
    return;
  }
  out = t.value();
}
template <auto M>
void ReadTime(Reader& r, const json::Value& v, const Path& at, GroupOf<M>& g) {
  if (!v.is_null()) ReadTimestamp(r, v, at, g.*M);
}
template <auto M>
constexpr Field<GroupOf<M>> Time(std::string_view key) {
  return {key, &ReadTime<M>, &WritePlain<M>};
}

// A nested record: null is skipped silently, another kind than an object is a wrong-kind error.
template <auto M, const auto& Members>
void ReadGroup(Reader& r, const json::Value& v, const Path& at, GroupOf<M>& g) {
  const std::string path = at.str();
  if (v.kind() != json::Value::Kind::Object) {
    if (!v.is_null()) r.Wrong(json::WrongKind(v, path));
    return;
  }
  ReadMembers(r, v, path + ".", g.*M, Members);
}
template <auto M, const auto& Members>
void WriteGroup(Writer& w, std::string_view k, const GroupOf<M>& g) {
  w.Object(k);
  WriteMembers(w, g.*M, Members);
  w.Close();
}
template <const auto& Members>
std::vector<json::Shape> ShapeOfGroup() {
  return ShapeOf(Members);
}
template <auto M, const auto& Members>
constexpr Field<GroupOf<M>> Group(std::string_view key) {
  return {key, &ReadGroup<M, Members>, &WriteGroup<M, Members>, &ShapeOfGroup<Members>};
}

// null unsets DeletedAt, and an unset one is written as null.
void ReadDeletedAt(Reader& r, const json::Value& v, const Path& at, Node& n) {
  if (v.is_null()) {
    n.DeletedAt.set = false;
    return;
  }
  ReadTimestamp(r, v, at, n.DeletedAt.at);
  if (!r.stop) n.DeletedAt.set = true;
}
void WriteDeletedAt(Writer& w, std::string_view k, const Node& n) {
  if (n.DeletedAt.set)
    w.Put(k, n.DeletedAt.at);
  else
    w.Null(k);
}

// The status is its number, known or not.
void ReadStatus(Reader& r, const json::Value& v, const Path& at, Node& n) {
  if (v.is_null()) return;
  int64_t status = StatusNumber(n.Status);
  if (!TakeValue(v, status)) r.Wrong(json::WrongKind(v, at.str()));
  n.Status = static_cast<NodeStatus>(status);
}
void WriteStatus(Writer& w, std::string_view k, const Node& n) { w.Put(k, StatusNumber(n.Status)); }

// The record's members in the order they are written.
constexpr std::array kLocal{Plain<&WGLocal::Address>("address"), Plain<&WGLocal::PublicKey>("publickey")};
constexpr std::array kServer{Plain<&WGServer::Endpoint>("endpoint"),
                             Plain<&WGServer::PublicKey>("publickey")};
constexpr std::array kWG{Plain<&WGData::Subnet>("subnet"), Plain<&WGData::Hosts>("hosts"),
                         Group<&WGData::Local, kLocal>("local"), Group<&WGData::Server, kServer>("server")};
constexpr std::array kStunnel{Plain<&StunnelData::Accept>("accept"), Plain<&StunnelData::Connect>("connect"),
                              Plain<&StunnelData::Config>("config")};
constexpr std::array kGeo{Plain<&GeoData::Lat>("lat"), Plain<&GeoData::Lon>("lon")};
constexpr std::array kXorg{Plain<&Xorg::Enabled>("enabled"), Plain<&Xorg::R>("r"), Plain<&Xorg::L>("l")};
constexpr std::array kPosition{Plain<&Point::X>("x"), Plain<&Point::Y>("y")};
constexpr std::array kResolution{Plain<&Resolution::Height>("height"), Plain<&Resolution::Width>("width")};
constexpr std::array kScreen{Plain<&Screen::Api>("api"),
                             Plain<&Screen::Version>("version"),
                             Plain<&Screen::Flipped>("flipped"),
                             Group<&Screen::Xorg, kXorg>("xorg"),
                             Group<&Screen::Position, kPosition>("position"),
                             Group<&Screen::Resolution, kResolution>("resolution")};
constexpr std::array kUptime{Plain<&Uptime::Agent>("agent"), Plain<&Uptime::System>("system")};
constexpr std::array kNode{Plain<&Node::ID>("ID"),
                           Time<&Node::CreatedAt>("CreatedAt"),
                           Time<&Node::UpdatedAt>("UpdatedAt"),
                           Field<Node>{"DeletedAt", &ReadDeletedAt, &WriteDeletedAt},
                           Plain<&Node::UUID>("uuid"),
                           Plain<&Node::Type>("type"),
                           Plain<&Node::Token>("token"),
                           Plain<&Node::Hostname>("hostname"),
                           Plain<&Node::Version>("version"),
                           Plain<&Node::Api>("api"),
                           Group<&Node::WG, kWG>("wg"),
                           Group<&Node::Stunnel, kStunnel>("stunnel"),
                           Group<&Node::Geo, kGeo>("geo"),
                           Group<&Node::Screen, kScreen>("screen"),
                           Group<&Node::Uptime, kUptime>("uptime"),
                           Field<Node>{"status", &ReadStatus, &WriteStatus}};

common::Result<std::string> Encode(const Node& n, bool indent) {
  Writer w(indent);
  w.Open();
  WriteMembers(w, n, kNode);
  w.Close();
  return w.Finish();
}

}  // namespace

common::Result<std::string> EncodeCompact(const Node& n) { return Encode(n, false); }

common::Result<std::string> EncodeIndented(const Node& n) { return Encode(n, true); }

common::Error DecodeNode(const json::Value& v, Node& into) {
  if (v.is_null()) return common::Error();
  if (v.kind() != json::Value::Kind::Object) {
    return common::Error(std::string("json: wrong kind for node record: ") + json::KindName(v.kind()));
  }
  Reader r;
  ReadMembers(r, v, "", into, kNode);
  if (r.stop) return r.stop;
  return r.wrong;
}

const json::Shape& json::NodeShape() {
  static const json::Shape shape{"", ShapeOf(kNode)};
  return shape;
}

common::Error DecodeNode(std::string_view text, Node& into) {
  auto doc = json::Parse(text, json::NodeShape());
  if (doc.err()) return doc.err();
  return DecodeNode(doc.value(), into);
}

}  // namespace model
