// The node record as one log text: {Field:value ...} in declaration order, nested records in
// braces. The access token and the WireGuard private key are never part of it.
#include "common/civil_date.h"
#include "log/values.h"
#include "model/node.h"

namespace model {
namespace {

using agent::log::AppendDuration;
using agent::log::AppendFloat;
// RFC 3339 with the fraction's trailing zeros dropped, in the offset the instant carries. Unlike
// the JSON form it shows any instant: a nanosecond count outside 0..999999999 is carried into
// the seconds, and the sums wrap rather than overflow.
void AppendTimestamp(std::string& out, const model::Timestamp& t) {
  int32_t nanos = t.nanos % 1000000000;
  int64_t carry = t.nanos / 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --carry;
  }
  const auto local =
      static_cast<int64_t>(static_cast<uint64_t>(t.unix_seconds) + static_cast<uint64_t>(carry) +
                           static_cast<uint64_t>(static_cast<int64_t>(t.offset_seconds)));
  common::AppendTimestamp(out, common::CivilFromSeconds(local), static_cast<uint32_t>(nanos),
                          common::Fraction::kTrimmed, t.offset_seconds, common::OffsetSign::kOfSeconds);
}

// Builds "{A:1 B:x}" one field at a time.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Fields() { out_.push_back('}'); }
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  std::string& Name(const char* name) {
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_ += name;
    out_.push_back(':');
    return out_;
  }
  void Text(const char* name, const std::string& v) { Name(name) += v; }
  void Int(const char* name, int64_t v) { Name(name) += std::to_string(v); }
  void Bool(const char* name, bool v) { Name(name) += v ? "true" : "false"; }
  void Float(const char* name, float v) { AppendFloat(Name(name), v, 32); }
  void Duration(const char* name, int64_t v) { AppendDuration(Name(name), v); }
  void Time(const char* name, const model::Timestamp& v) { AppendTimestamp(Name(name), v); }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendWG(std::string& out, const model::WGData& wg) {
  Fields f(out);
  f.Text("Subnet", wg.Subnet);
  f.Text("Hosts", wg.Hosts);
  {
    Fields local(f.Name("Local"));
    local.Text("Address", wg.Local.Address);
    local.Text("PublicKey", wg.Local.PublicKey);
  }
  Fields server(f.Name("Server"));
  server.Text("Endpoint", wg.Server.Endpoint);
  server.Text("PublicKey", wg.Server.PublicKey);
}

void AppendScreen(std::string& out, const model::Screen& s) {
  Fields f(out);
  f.Text("Api", s.Api);
  f.Int("Version", s.Version);
  f.Bool("Flipped", s.Flipped);
  {
    Fields xorg(f.Name("Xorg"));
    xorg.Bool("Enabled", s.Xorg.Enabled);
    xorg.Bool("R", s.Xorg.R);
    xorg.Bool("L", s.Xorg.L);
  }
  {
    Fields pos(f.Name("Position"));
    pos.Int("X", s.Position.X);
    pos.Int("Y", s.Position.Y);
  }
  Fields res(f.Name("Resolution"));
  res.Int("Height", s.Resolution.Height);
  res.Int("Width", s.Resolution.Width);
}

void AppendGroups(Fields& f, const model::Node& n) {
  AppendWG(f.Name("WG"), n.WG);
  {
    Fields st(f.Name("Stunnel"));
    st.Text("Accept", n.Stunnel.Accept);
    st.Text("Connect", n.Stunnel.Connect);
    st.Text("Config", n.Stunnel.Config);
  }
  {
    Fields geo(f.Name("Geo"));
    geo.Float("Lat", n.Geo.Lat);
    geo.Float("Lon", n.Geo.Lon);
  }
  AppendScreen(f.Name("Screen"), n.Screen);
  Fields up(f.Name("Uptime"));
  up.Duration("Agent", n.Uptime.Agent);
  up.Duration("System", n.Uptime.System);
}

}  // namespace

std::string NodeText(const model::Node& n) {
  std::string out;
  {
    Fields f(out);
    f.Name("ID") += std::to_string(n.ID);
    f.Time("CreatedAt", n.CreatedAt);
    f.Time("UpdatedAt", n.UpdatedAt);
    if (n.DeletedAt.set) {
      f.Time("DeletedAt", n.DeletedAt.at);
    } else {
      f.Text("DeletedAt", "null");
    }
    f.Text("UUID", n.UUID);
    f.Text("Type", n.Type);
    f.Text("Hostname", n.Hostname);
    f.Text("Version", n.Version);
    f.Text("Api", n.Api);
    AppendGroups(f, n);
    f.Int("Status", model::StatusNumber(n.Status));
  }
  return out;
}

}  // namespace model
