/*
 * Gives state-file tests a temporary data directory, a filled sample record and a field-by-field
 * comparison. A test fills `node`, writes it with Dump(), usually resets `node`, reads the file
 * back into that same member with Load() and compares the outcome. Loading leaves alone what the
 * file does not hold, so without the reset old values can hide a missing field.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "agent/state.h"
#include "config/config.h"
#include "log/log.h"
#include "model/json.h"
#include "support/local_fs.h"
#include "support/model_fixtures.h"
#include "support/node_files_env.h"

namespace statetest {

using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

// Stores the parts as given, without range checks or normalising. The offset is in seconds, so -5
// * 3600 means minus five hours.
inline model::Timestamp At(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0) {
  model::Timestamp t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// A record with every field away from its default.
inline model::Node FullNode() {
  model::Node n;
  n.ID = 42;
  n.CreatedAt = At(1700000000, 123456789, 3600);
  n.UpdatedAt = At(1700000100, 0, -5 * 3600);
  n.DeletedAt = {true, At(1700000200, 500)};
  n.UUID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  n.Type = "player";
  n.Token = "AbCdEfGhIjKlMnOpQrStUvWxY";
  n.Hostname = "screen-01";
  n.Version = "2.0.2";
  n.Api = "api.example.test";
  // These values are positional: swapping two string members in the model's struct would still
  // compile but fill the wrong fields.
  n.WG = {"10.8.0.0/24", "10.8.0.1", {"10.8.0.7", "cHViS2V5", ""}, {"gw.example.test:51820", "c2VydmVy"}};
  n.Stunnel = {"127.0.0.1:4000", "relay.example.test:443", "/etc/stunnel"};
  // Both numbers are exact in binary (55.75 is 223/4), which suits the bitwise comparison in
  // ExpectSameRecord.
  n.Geo = {55.75f, -37.5f};
  n.Screen.Api = "media.example.test";
  n.Screen.Version = 3;
  n.Screen.Flipped = true;
  n.Screen.Xorg = {true, true, false};
  n.Screen.Position = {-10, 20};
  n.Screen.Resolution = {1080, 1920};
  // Nanoseconds: 90 seconds and one hour, both too large for 32 bits.
  n.Uptime = {90000000000, 3600000000000};
  n.Status = model::ACTIVATED;
  return n;
}

// Every field that the JSON form carries (all but WG.Local.PrivateKey).
inline void ExpectSameRecord(const model::Node& got, const model::Node& want) {
  // EXPECT rather than ASSERT, so one run reports every differing field. A field added to the
  // model must be added here by hand, or its loss goes unnoticed.
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
  EXPECT_EQ(got.DeletedAt, want.DeletedAt);
  EXPECT_EQ(got.UUID, want.UUID);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Token, want.Token);
  EXPECT_EQ(got.Hostname, want.Hostname);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.Api, want.Api);
  EXPECT_EQ(got.WG.Subnet, want.WG.Subnet);
  EXPECT_EQ(got.WG.Hosts, want.WG.Hosts);
  EXPECT_EQ(got.WG.Local.Address, want.WG.Local.Address);
  EXPECT_EQ(got.WG.Local.PublicKey, want.WG.Local.PublicKey);
  EXPECT_EQ(got.WG.Server.Endpoint, want.WG.Server.Endpoint);
  EXPECT_EQ(got.WG.Server.PublicKey, want.WG.Server.PublicKey);
  EXPECT_EQ(got.Stunnel.Accept, want.Stunnel.Accept);
  EXPECT_EQ(got.Stunnel.Connect, want.Stunnel.Connect);
  EXPECT_EQ(got.Stunnel.Config, want.Stunnel.Config);
  // Bit for bit, so that a NaN held in memory compares equal to itself.
  EXPECT_EQ(std::bit_cast<uint32_t>(got.Geo.Lat), std::bit_cast<uint32_t>(want.Geo.Lat));
  EXPECT_EQ(std::bit_cast<uint32_t>(got.Geo.Lon), std::bit_cast<uint32_t>(want.Geo.Lon));
  EXPECT_EQ(got.Screen.Api, want.Screen.Api);
  EXPECT_EQ(got.Screen.Version, want.Screen.Version);
  EXPECT_EQ(got.Screen.Flipped, want.Screen.Flipped);
  EXPECT_EQ(got.Screen.Xorg.Enabled, want.Screen.Xorg.Enabled);
  EXPECT_EQ(got.Screen.Xorg.R, want.Screen.Xorg.R);
  EXPECT_EQ(got.Screen.Xorg.L, want.Screen.Xorg.L);
  EXPECT_EQ(got.Screen.Position.X, want.Screen.Position.X);
  EXPECT_EQ(got.Screen.Position.Y, want.Screen.Position.Y);
  EXPECT_EQ(got.Screen.Resolution.Height, want.Screen.Resolution.Height);
  EXPECT_EQ(got.Screen.Resolution.Width, want.Screen.Resolution.Width);
  EXPECT_EQ(got.Uptime.Agent, want.Uptime.Agent);
  EXPECT_EQ(got.Uptime.System, want.Uptime.System);
  EXPECT_EQ(got.Status, want.Status);
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Paths.Data = dir / "data";
    ASSERT_EQ(::mkdir(cfg.Paths.Data.c_str(), 0755), 0);
    state = dir / "data/state.json";
    // Must match the temporary name StateDump uses; otherwise checks that it is gone would pass
    // without proving anything.
    temp = dir / "data/.state.json.tmp";
  }

  // The file set is built from `cfg` on each call, so a test may redirect Paths.Data between
  // calls; `state` and `temp` still name the original place.
  void Dump() { agent::StateDump(testsupport::FilesOf(cfg), node); }
  void Load() { agent::StateLoad(testsupport::FilesOf(cfg), node); }

 public:
  // Public because test-case lambdas reach these through a StateTest&, which protected access
  // would forbid.
  TempDir dir;
  std::string state, temp;
  agent::ConfigAgent cfg;
  model::Node node;
};

}  // namespace statetest
