/*
 * Pins the exact one-line text that NodeText produces for a Node, including field order, number
 * and time formats, and the absence of the token and private key. It compares an empty and a
 * filled record in full, checks fragments of a record with very large values, and passes the text
 * through the log formatter as an attribute. A separate table covers timestamps whose nanoseconds
 * fall outside one second.
 */
#include "model/node.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/model_fixtures.h"

namespace {

namespace log = agent::log;

// 2031-05-06T05:08:09.123999999Z
constexpr int64_t kInstant = 1935810489123999999;

// Timestamps are seconds, nanoseconds and UTC offset in seconds: 1709292645 is 11:30:45Z, so
// offset 3600 prints 12:30:45 with +01:00 and -9000 prints 09:00:45 with -02:30. Uptime is in
// nanoseconds, so 60500000000 prints as 1m0.5s.
model::Node FilledNode() {
  model::Node n;
  n.ID = 42;
  n.CreatedAt = {1709292645, 500000000, 3600};
  n.UpdatedAt = {1709292645, 120, -9000};
  n.DeletedAt = {true, {1709292645, 0, 0}};
  n.UUID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  n.Type = "screen";
  n.Token = "SeCrEtToKeN";
  n.Hostname = "node-1";
  n.Version = "2.0.2";
  n.Api = "srv:8443";
  n.WG = {"10.100.0.0/16",
          "10.100.0.0/16",
          {"10.100.3.4/32", "PUBkey=", "PRIVATEkey="},
          {"127.0.0.1:51820", "SRVkey="}};
  n.Stunnel = {"127.0.0.1:51821", "srv:443", "/etc/stunnel"};
  n.Geo = {52.52f, -13.405f};
  n.Screen = {"media", 3, true, {true, false, true}, {-1, 2}, {1080, 1920}};
  n.Uptime = {60500000000, 3 * 3600000000000LL};
  n.Status = model::ACTIVATED;
  return n;
}

// A default timestamp prints as year 1, not as 1970, and an unset DeletedAt prints as null. Empty
// strings keep their label with nothing after it.
TEST(NodeText, EveryFieldButTheSecrets) {
  EXPECT_EQ(model::NodeText(model::Node{}),
            "{ID:0 CreatedAt:0001-01-01T00:00:00Z UpdatedAt:0001-01-01T00:00:00Z DeletedAt:null UUID: "
            "Type: Hostname: Version: Api: WG:{Subnet: Hosts: Local:{Address: PublicKey:} "
            "Server:{Endpoint: PublicKey:}} Stunnel:{Accept: Connect: Config:} Geo:{Lat:0 Lon:0} "
            "Screen:{Api: Version:0 Flipped:false Xorg:{Enabled:false R:false L:false} "
            "Position:{X:0 Y:0} Resolution:{Height:0 Width:0}} Uptime:{Agent:0s System:0s} Status:0}");
  const std::string text = model::NodeText(FilledNode());
  EXPECT_EQ(text,
            "{ID:42 CreatedAt:2024-03-01T12:30:45.5+01:00 UpdatedAt:2024-03-01T09:00:45.00000012-02:30 "
            "DeletedAt:2024-03-01T11:30:45Z UUID:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b Type:screen "
            "Hostname:node-1 Version:2.0.2 Api:srv:8443 WG:{Subnet:10.100.0.0/16 Hosts:10.100.0.0/16 "
            "Local:{Address:10.100.3.4/32 PublicKey:PUBkey=} Server:{Endpoint:127.0.0.1:51820 "
            "PublicKey:SRVkey=}} Stunnel:{Accept:127.0.0.1:51821 Connect:srv:443 Config:/etc/stunnel} "
            "Geo:{Lat:52.52 Lon:-13.405} Screen:{Api:media Version:3 Flipped:true "
            "Xorg:{Enabled:true R:false L:true} Position:{X:-1 Y:2} Resolution:{Height:1080 Width:1920}} "
            "Uptime:{Agent:1m0.5s System:3h0m0s} Status:6}");
  EXPECT_EQ(text.find("SeCrEtToKeN"), std::string::npos);
  const std::string wide = model::NodeText(model_fixtures::WideNode());
  // These values overflow 32-bit fields: 596523h14m8s is 2^31 seconds and the status is 2^32. A
  // narrowing conversion anywhere in the formatting would change one of the fragments.
  for (const char* part : {
           "{ID:18446744073709551615 CreatedAt:2038-01-19T03:14:08.000000001Z "
           "UpdatedAt:2106-02-07T20:28:16.999999999+14:00 DeletedAt:9999-12-31T11:59:59-12:00 ",
           " Version:-9223372036854775808 ",
           " Position:{X:-9223372036854775808 Y:9223372036854775807} Resolution:{Height:4294967296 "
           "Width:2147483649}} Uptime:{Agent:596523h14m8.000000001s System:2562047h47m16.854775807s} "
           "Status:4294967296}",
       })
    EXPECT_NE(wide.find(part), std::string::npos) << part << "\n" << wide;
  EXPECT_EQ(text.find("PRIVATEkey="), std::string::npos);
  // The labels must be missing as well as the values, so the text does not even show that such
  // fields exist.
  EXPECT_EQ(text.find("Token"), std::string::npos);
  EXPECT_EQ(text.find("PrivateKey"), std::string::npos);

  // As an attribute the text is one quoted value.
  const log::Record rec{
      log::Level::Debug, "Node data from server", {{"data", model::NodeText(model::Node{})}}};
  const std::string line = log::FormatLine(rec, kInstant);
  EXPECT_NE(line.find(" data=\"{ID:0 CreatedAt:0001-01-01T00:00:00Z "), std::string::npos) << line;
  // Twelve characters are the ten of the text's tail, the closing quote and the newline, which
  // proves the quoted value ends the line.
  EXPECT_EQ(line.substr(line.size() - 12), " Status:0}\"\n");
}

// Nanoseconds carry in both directions: 1500000000 adds one second and leaves .5, while -1 borrows
// a second and leaves .999999999. A carry of exactly one second prints no fraction.
TEST(NodeText, NanosecondsOutsideASecondCarryIntoTheSeconds) {
  struct Case {
    model::Timestamp t;
    std::string want;
  };
  const Case cases[] = {
      {{1709292645, 1500000000, 0}, "2024-03-01T11:30:46.5Z"},
      {{1709292645, -1, 0}, "2024-03-01T11:30:44.999999999Z"},
      {{1709292645, -1000000000, 3600}, "2024-03-01T12:30:44+01:00"},
  };
  for (const auto& c : cases) {
    model::Node n;
    n.CreatedAt = c.t;
    const std::string text = model::NodeText(n);
    // Cuts the text before UpdatedAt, so only the ID and the creation time are compared.
    EXPECT_EQ(text.substr(0, text.find(" UpdatedAt")), "{ID:0 CreatedAt:" + c.want) << c.t.nanos;
  }
}

}  // namespace
