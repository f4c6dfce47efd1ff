// The node record's JSON form: writing in key order, reading into an existing record.
#include <initializer_list>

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
  void Text(std::string_view k, std::string_view v) {
    Key(k);
    json::AppendString(out_, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Uint(std::string_view k, uint64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  void Float(std::string_view k, float v) {
    Key(k);
    Take(json::FormatFloat32(v), k);
  }
  void Time(std::string_view k, const Timestamp& t) {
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

void WriteWG(Writer& w, const WGData& wg) {
  w.Object("wg");
  w.Text("subnet", wg.Subnet);
  w.Text("hosts", wg.Hosts);
  w.Object("local");
  w.Text("address", wg.Local.Address);
  w.Text("publickey", wg.Local.PublicKey);
  w.Close();
  w.Object("server");
  w.Text("endpoint", wg.Server.Endpoint);
  w.Text("publickey", wg.Server.PublicKey);
  w.Close();
  w.Close();
}

void WriteScreen(Writer& w, const Screen& s) {
  w.Object("screen");
  w.Text("api", s.Api);
  w.Int("version", s.Version);
  w.Bool("flipped", s.Flipped);
  w.Object("xorg");
  w.Bool("enabled", s.Xorg.Enabled);
  w.Bool("r", s.Xorg.R);
  w.Bool("l", s.Xorg.L);
  w.Close();
  w.Object("position");
  w.Int("x", s.Position.X);
  w.Int("y", s.Position.Y);
  w.Close();
  w.Object("resolution");
  w.Int("height", s.Resolution.Height);
  w.Int("width", s.Resolution.Width);
  w.Close();
  w.Close();
}

common::Result<std::string> Encode(const Node& n, bool indent) {
  Writer w(indent);
  w.Open();
  w.Uint("ID", n.ID);
  w.Time("CreatedAt", n.CreatedAt);
  w.Time("UpdatedAt", n.UpdatedAt);
  if (n.DeletedAt.set) w.Time("DeletedAt", n.DeletedAt.at);
  else w.Null("DeletedAt");
  w.Text("uuid", n.UUID);
  w.Text("type", n.Type);
  w.Text("token", n.Token);
  w.Text("hostname", n.Hostname);
  w.Text("version", n.Version);
  w.Text("api", n.Api);
  WriteWG(w, n.WG);
  w.Object("stunnel");
  w.Text("accept", n.Stunnel.Accept);
  w.Text("connect", n.Stunnel.Connect);
  w.Text("config", n.Stunnel.Config);
  w.Close();
  w.Object("geo");
  w.Float("lat", n.Geo.Lat);
  w.Float("lon", n.Geo.Lon);
  w.Close();
  WriteScreen(w, n.Screen);
  w.Object("uptime");
  w.Int("agent", n.Uptime.Agent);
  w.Int("system", n.Uptime.System);
  w.Close();
  w.Int("status", StatusNumber(n.Status));
  w.Close();
  return w.Finish();
}

// Reading state: the first wrong-kind error, and the error that stopped reading.
struct Reader {
  common::Error wrong;
  common::Error stop;

  void Wrong(common::Error e) {
    if (!wrong) wrong = std::move(e);
  }
  std::string Path(std::string_view prefix, std::string_view field) const {
    return std::string(prefix) + std::string(field);
  }
};

// Index of the field a key fills: exact match first, then ignoring ASCII case; -1 for none.
int FieldIndex(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (auto f : fields) {
    if (key == f) return i;
    ++i;
  }
  i = 0;
  for (auto f : fields) {
    if (json::KeyMatches(key, f)) return i;
    ++i;
  }
  return -1;
}

void ReadString(Reader& r, const json::Value& v, std::string_view prefix, std::string_view f,
                std::string& out) {
  if (v.is_null()) return;
  if (v.kind() != json::Value::Kind::String) return r.Wrong(json::WrongKind(v, r.Path(prefix, f)));
  out = v.text();
}

void ReadInt(Reader& r, const json::Value& v, std::string_view prefix, std::string_view f,
             int64_t& out) {
  if (v.is_null()) return;
  if (v.kind() != json::Value::Kind::Number || !json::ParseInt64(v.text(), &out)) {
    r.Wrong(json::WrongKind(v, r.Path(prefix, f)));
  }
}

void ReadUint(Reader& r, const json::Value& v, std::string_view f, uint64_t& out) {
  if (v.is_null()) return;
  if (v.kind() != json::Value::Kind::Number || !json::ParseUint64(v.text(), &out)) {
    r.Wrong(json::WrongKind(v, f));
  }
}

void ReadFloat(Reader& r, const json::Value& v, std::string_view f, float& out) {
  if (v.is_null()) return;
  if (v.kind() != json::Value::Kind::Number || !json::ParseFloat32(v.text(), &out)) {
    r.Wrong(json::WrongKind(v, r.Path("geo.", f)));
  }
}

void ReadBool(Reader& r, const json::Value& v, std::string_view prefix, std::string_view f,
              bool& out) {
  if (v.is_null()) return;
  if (v.kind() != json::Value::Kind::Bool) return r.Wrong(json::WrongKind(v, r.Path(prefix, f)));
  out = v.boolean();
}

// A time that cannot be read stops the whole read.
void ReadTime(Reader& r, const json::Value& v, std::string_view f, Timestamp& out) {
  if (v.kind() != json::Value::Kind::String) {
    r.stop = common::Error("json: field " + std::string(f) + ": time must be a string, got " +
                           json::KindName(v.kind()));
    return;
  }
  auto t = json::ParseTimestamp(v.text());
  if (t.err()) {
    r.stop = common::Error("json: field " + std::string(f) + ": " + t.err().message());
    return;
  }
  out = t.value();
}

// True when v is an object to read members from; null is skipped silently.
bool Nested(Reader& r, const json::Value& v, std::string_view path) {
  if (v.kind() == json::Value::Kind::Object) return true;
  if (!v.is_null()) r.Wrong(json::WrongKind(v, path));
  return false;
}

void ReadLocal(Reader& r, const json::Value& v, WGLocal& out) {
  if (!Nested(r, v, "wg.local")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"address", "publickey"})) {
      case 0: ReadString(r, m, "wg.local.", "address", out.Address); break;
      case 1: ReadString(r, m, "wg.local.", "publickey", out.PublicKey); break;
      default: break;
    }
  }
}

void ReadServer(Reader& r, const json::Value& v, WGServer& out) {
  if (!Nested(r, v, "wg.server")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"endpoint", "publickey"})) {
      case 0: ReadString(r, m, "wg.server.", "endpoint", out.Endpoint); break;
      case 1: ReadString(r, m, "wg.server.", "publickey", out.PublicKey); break;
      default: break;
    }
  }
}

void ReadWG(Reader& r, const json::Value& v, WGData& out) {
  if (!Nested(r, v, "wg")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"subnet", "hosts", "local", "server"})) {
      case 0: ReadString(r, m, "wg.", "subnet", out.Subnet); break;
      case 1: ReadString(r, m, "wg.", "hosts", out.Hosts); break;
      case 2: ReadLocal(r, m, out.Local); break;
      case 3: ReadServer(r, m, out.Server); break;
      default: break;
    }
  }
}

void ReadStunnel(Reader& r, const json::Value& v, StunnelData& out) {
  if (!Nested(r, v, "stunnel")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"accept", "connect", "config"})) {
      case 0: ReadString(r, m, "stunnel.", "accept", out.Accept); break;
      case 1: ReadString(r, m, "stunnel.", "connect", out.Connect); break;
      case 2: ReadString(r, m, "stunnel.", "config", out.Config); break;
      default: break;
    }
  }
}

void ReadGeo(Reader& r, const json::Value& v, GeoData& out) {
  if (!Nested(r, v, "geo")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"lat", "lon"})) {
      case 0: ReadFloat(r, m, "lat", out.Lat); break;
      case 1: ReadFloat(r, m, "lon", out.Lon); break;
      default: break;
    }
  }
}

void ReadXorg(Reader& r, const json::Value& v, Xorg& out) {
  if (!Nested(r, v, "screen.xorg")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"enabled", "r", "l"})) {
      case 0: ReadBool(r, m, "screen.xorg.", "enabled", out.Enabled); break;
      case 1: ReadBool(r, m, "screen.xorg.", "r", out.R); break;
      case 2: ReadBool(r, m, "screen.xorg.", "l", out.L); break;
      default: break;
    }
  }
}

void ReadPosition(Reader& r, const json::Value& v, Point& out) {
  if (!Nested(r, v, "screen.position")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"x", "y"})) {
      case 0: ReadInt(r, m, "screen.position.", "x", out.X); break;
      case 1: ReadInt(r, m, "screen.position.", "y", out.Y); break;
      default: break;
    }
  }
}

void ReadResolution(Reader& r, const json::Value& v, Resolution& out) {
  if (!Nested(r, v, "screen.resolution")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"height", "width"})) {
      case 0: ReadInt(r, m, "screen.resolution.", "height", out.Height); break;
      case 1: ReadInt(r, m, "screen.resolution.", "width", out.Width); break;
      default: break;
    }
  }
}

void ReadScreen(Reader& r, const json::Value& v, Screen& out) {
  if (!Nested(r, v, "screen")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"api", "version", "flipped", "xorg", "position", "resolution"})) {
      case 0: ReadString(r, m, "screen.", "api", out.Api); break;
      case 1: ReadInt(r, m, "screen.", "version", out.Version); break;
      case 2: ReadBool(r, m, "screen.", "flipped", out.Flipped); break;
      case 3: ReadXorg(r, m, out.Xorg); break;
      case 4: ReadPosition(r, m, out.Position); break;
      case 5: ReadResolution(r, m, out.Resolution); break;
      default: break;
    }
  }
}

void ReadUptime(Reader& r, const json::Value& v, Uptime& out) {
  if (!Nested(r, v, "uptime")) return;
  for (const auto& [k, m] : v.members()) {
    switch (FieldIndex(k, {"agent", "system"})) {
      case 0: ReadInt(r, m, "uptime.", "agent", out.Agent); break;
      case 1: ReadInt(r, m, "uptime.", "system", out.System); break;
      default: break;
    }
  }
}

void ReadDeletedAt(Reader& r, const json::Value& v, OptionalTimestamp& out) {
  if (v.is_null()) {
    out.set = false;
    return;
  }
  ReadTime(r, v, "DeletedAt", out.at);
  if (!r.stop) out.set = true;
}

// Reads one top-level member; false when reading must stop.
bool ReadMember(Reader& r, std::string_view key, const json::Value& v, Node& n) {
  switch (FieldIndex(key, {"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "uuid", "type", "token",
                           "hostname", "version", "api", "wg", "stunnel", "geo", "screen",
                           "uptime", "status"})) {
    case 0: ReadUint(r, v, "ID", n.ID); break;
    case 1: if (!v.is_null()) ReadTime(r, v, "CreatedAt", n.CreatedAt); break;
    case 2: if (!v.is_null()) ReadTime(r, v, "UpdatedAt", n.UpdatedAt); break;
    case 3: ReadDeletedAt(r, v, n.DeletedAt); break;
    case 4: ReadString(r, v, "", "uuid", n.UUID); break;
    case 5: ReadString(r, v, "", "type", n.Type); break;
    case 6: ReadString(r, v, "", "token", n.Token); break;
    case 7: ReadString(r, v, "", "hostname", n.Hostname); break;
    case 8: ReadString(r, v, "", "version", n.Version); break;
    case 9: ReadString(r, v, "", "api", n.Api); break;
    case 10: ReadWG(r, v, n.WG); break;
    case 11: ReadStunnel(r, v, n.Stunnel); break;
    case 12: ReadGeo(r, v, n.Geo); break;
    case 13: ReadScreen(r, v, n.Screen); break;
    case 14: ReadUptime(r, v, n.Uptime); break;
    case 15: {
      int64_t status = StatusNumber(n.Status);
      ReadInt(r, v, "", "status", status);
      n.Status = static_cast<NodeStatus>(status);
      break;
    }
    default: break;
  }
  return !r.stop;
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
  for (const auto& [k, m] : v.members()) {
    if (!ReadMember(r, k, m, into)) return r.stop;
  }
  return r.wrong;
}

const json::Shape& json::NodeShape() {
  static const json::Shape shape{
      "",
      {{"ID", {}},
       {"CreatedAt", {}},
       {"UpdatedAt", {}},
       {"DeletedAt", {}},
       {"uuid", {}},
       {"type", {}},
       {"token", {}},
       {"hostname", {}},
       {"version", {}},
       {"api", {}},
       {"wg",
        {{"subnet", {}},
         {"hosts", {}},
         {"local", {{"address", {}}, {"publickey", {}}}},
         {"server", {{"endpoint", {}}, {"publickey", {}}}}}},
       {"stunnel", {{"accept", {}}, {"connect", {}}, {"config", {}}}},
       {"geo", {{"lat", {}}, {"lon", {}}}},
       {"screen",
        {{"api", {}},
         {"version", {}},
         {"flipped", {}},
         {"xorg", {{"enabled", {}}, {"r", {}}, {"l", {}}}},
         {"position", {{"x", {}}, {"y", {}}}},
         {"resolution", {{"height", {}}, {"width", {}}}}}},
       {"uptime", {{"agent", {}}, {"system", {}}}},
       {"status", {}}}};
  return shape;
}

common::Error DecodeNode(std::string_view text, Node& into) {
  auto doc = json::Parse(text, json::NodeShape());
  if (doc.err()) return doc.err();
  return DecodeNode(doc.value(), into);
}

}  // namespace model
