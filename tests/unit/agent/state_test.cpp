#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "agent/state.h"
#include "model/json.h"
#include "support/local_fs.h"
#include "support/model_fixtures.h"

namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

model::Timestamp At(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0) {
  model::Timestamp t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// A record with every field away from its default.
model::Node FullNode() {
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
  n.WG = {"10.8.0.0/24", "10.8.0.1", {"10.8.0.7", "cHViS2V5", ""}, {"gw.example.test:51820", "c2VydmVy"}};
  n.Stunnel = {"127.0.0.1:4000", "relay.example.test:443", "/etc/stunnel"};
  n.Geo = {55.75f, -37.5f};
  n.Screen.Api = "media.example.test";
  n.Screen.Version = 3;
  n.Screen.Flipped = true;
  n.Screen.Xorg = {true, true, false};
  n.Screen.Position = {-10, 20};
  n.Screen.Resolution = {1080, 1920};
  n.Uptime = {90000000000, 3600000000000};
  n.Status = model::ACTIVATED;
  return n;
}

// Every field that the JSON form carries (all but WG.Local.PrivateKey).
void ExpectSameRecord(const model::Node& got, const model::Node& want) {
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
    temp = dir / "data/.state.json.tmp";
  }

  void Dump() { agent::StateDump(cfg, node); }
  void Load() { agent::StateLoad(cfg, node); }

 public:
  TempDir dir;
  std::string state, temp;
  agent::ConfigAgent cfg;
  model::Node node;
};

TEST_F(StateTest, DumpThenLoadGivesTheSameRecord) {
  node = FullNode();
  node.WG.Local.PrivateKey = "secret-private-key";
  agent::log::Capture cap;
  Dump();
  auto rec = cap.Find("State dumped");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, agent::log::Level::Debug);
  EXPECT_TRUE(rec->attrs.empty());
  EXPECT_EQ(ReadAll(state).find("secret-private-key"), std::string::npos);

  node = model::Node{};
  cap.Clear();
  Load();
  EXPECT_TRUE(cap.Records().empty());
  ExpectSameRecord(node, FullNode());
  EXPECT_EQ(node.WG.Local.PrivateKey, "");
}

TEST_F(StateTest, WideIntegersAndLateInstantsSurviveTheFile) {
  const model::Node wide = model_fixtures::WideNode();
  node = wide;
  agent::StateDump(cfg, node);
  const std::string text = ReadAll(state);
  for (const char* part : {"\"ID\": 18446744073709551615", "\"CreatedAt\": \"2038-01-19T03:14:08.000000001Z\"",
                           "\"UpdatedAt\": \"2106-02-07T20:28:16.999999999+14:00\"", "\"agent\": 2147483648000000001",
                           "\"status\": 4294967296"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  node = model::Node{};
  agent::StateLoad(cfg, node);
  ExpectSameRecord(node, wide);
}

TEST_F(StateTest, DumpedFileLayoutAndPermissions) {
  const mode_t old = ::umask(022);
  node = FullNode();
  Dump();
  ::umask(old);
  const std::string text = ReadAll(state);
  auto want = model::EncodeIndented(node);
  ASSERT_FALSE(want.err());
  EXPECT_EQ(text, want.value());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text.substr(nl + 1, 3), "  \"");
  EXPECT_EQ(ModeOf(state), 0600);
  EXPECT_EQ(ReadAll(temp), "<missing>");
}

TEST_F(StateTest, ReplacingKeepsOwnerOnlyBitsAndIgnoresStaleTemp) {
  testsupport::WriteAll(state, "{\"status\": 1}", 0644);
  ::chmod(state.c_str(), 0644);
  // A stale temporary from a crash, as a link pointing elsewhere: it must not be written through.
  const std::string elsewhere = dir / "elsewhere";
  testsupport::WriteAll(elsewhere, "untouched");
  ASSERT_EQ(::symlink(elsewhere.c_str(), temp.c_str()), 0);
  node.Status = model::WAITING;
  agent::log::Capture cap;
  Dump();
  EXPECT_TRUE(cap.Find("State dumped"));
  EXPECT_EQ(ReadAll(elsewhere), "untouched");
  EXPECT_EQ(ModeOf(state), 0600);
  node = model::Node{};
  Load();
  EXPECT_EQ(node.Status, model::WAITING);
}

TEST_F(StateTest, LoadFillsOnlyWhatTheFileHolds) {
  model::Node base = FullNode();
  struct Case {
    const char* name;
    const char* content;  // nullptr: no state file
    std::function<void(model::Node&)> change;
  };
  const Case cases[] = {
      {"no file", nullptr, [](model::Node&) {}},
      {"empty object", "{}", [](model::Node&) {}},
      {"empty file", "", [](model::Node&) {}},
      {"only null", "null", [](model::Node&) {}},
      {"status alone", "{\"status\": 3}", [](model::Node& n) { n.Status = model::APPROVED; }},
      {"truncated", "{\"status\": 3, \"uuid\": \"ab", [](model::Node&) {}},
      {"trailing garbage", "{\"status\": 3} x", [](model::Node&) {}},
      {"not an object", "[1, 2]", [](model::Node&) {}},
      {"status as text", "{\"status\": \"3\", \"uuid\": \"new-uuid\", \"hostname\": \"h2\"}",
       [](model::Node& n) { n.UUID = "new-uuid"; n.Hostname = "h2"; }},
      {"object for text", "{\"token\": {}, \"type\": \"kiosk\"}", [](model::Node& n) { n.Type = "kiosk"; }},
      {"integer out of range", "{\"screen\": {\"version\": 1e30, \"api\": \"m2\"}}",
       [](model::Node& n) { n.Screen.Api = "m2"; }},
      {"fraction for integer", "{\"status\": 2.5, \"api\": \"a2\"}", [](model::Node& n) { n.Api = "a2"; }},
      {"bad time stops there", "{\"uuid\": \"u2\", \"CreatedAt\": \"yesterday\", \"hostname\": \"h2\"}",
       [](model::Node& n) { n.UUID = "u2"; }},
      {"nested keeps the rest", "{\"wg\": {\"subnet\": \"10.9.0.0/24\"}}",
       [](model::Node& n) { n.WG.Subnet = "10.9.0.0/24"; }},
      {"null keeps the field", "{\"uuid\": null, \"DeletedAt\": null}",
       [](model::Node& n) { n.DeletedAt.set = false; }},
      {"key case ignored", "{\"UUID\": \"upper\", \"unknown\": 1}", [](model::Node& n) { n.UUID = "upper"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(state.c_str());
    if (c.content) testsupport::WriteAll(state, c.content, 0600);
    node = base;
    model::Node want = base;
    c.change(want);
    agent::log::Capture cap;
    Load();
    EXPECT_TRUE(cap.Records().empty());
    ExpectSameRecord(node, want);
  }
}

TEST_F(StateTest, LoadOfADirectoryOrUnreadablePathChangesNothing) {
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  node = FullNode();
  agent::log::Capture cap;
  Load();
  cfg.Paths.Data = dir / "data/state.json/inner";  // runs through nothing readable
  Load();
  EXPECT_TRUE(cap.Records().empty());
  ExpectSameRecord(node, FullNode());
}

TEST_F(StateTest, LoadOfAPipeOrDeviceDoesNotBlock) {
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  const int code = testsupport::RunInChild([&] {
    ::alarm(10);  // a blocked read ends the child with SIGALRM
    node = FullNode();
    Load();
    ::unlink(state.c_str());
    if (::symlink("/dev/zero", state.c_str()) != 0) return 10;
    Load();
    return node.Status == model::ACTIVATED ? 0 : 11;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StateTest, DumpFailuresAreLoggedAndStateKept) {
  struct Case {
    const char* name;
    std::function<void(StateTest&)> arrange;
    bool old_file_stays;
  };
  const Case cases[] = {
      {"missing data dir", [](StateTest& t) { t.cfg.Paths.Data = t.dir / "absent"; }, true},
      {"not encodable", [](StateTest& t) { t.node.Geo.Lat = std::nanf(""); }, true},
      {"state file is a directory",
       [](StateTest& t) { ::unlink(t.state.c_str()); ASSERT_EQ(::mkdir(t.state.c_str(), 0755), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Paths.Data = dir / "data";
    node = FullNode();
    Dump();
    const std::string before = ReadAll(state);
    ASSERT_NE(before, "<missing>");
    node.Status = model::BANNED;
    c.arrange(*this);
    const model::Node held = node;
    agent::log::Capture cap;
    Dump();
    Dump();
    const auto recs = cap.Records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
      EXPECT_EQ(r.msg, "Can't dump state");
      EXPECT_EQ(r.level, agent::log::Level::Error);
      ASSERT_EQ(r.attrs.size(), 1u);
      EXPECT_EQ(r.attrs[0].key, "error");
      EXPECT_FALSE(r.attrs[0].text.empty());
    }
    ExpectSameRecord(node, held);
    if (c.old_file_stays) {
      EXPECT_EQ(ReadAll(state), before);
    }
    EXPECT_EQ(ReadAll(temp), "<missing>");
    ::rmdir(state.c_str());
    ::unlink(state.c_str());
  }
}

// A read-only data directory (mounted so, since root ignores permission bits).
TEST_F(StateTest, ReadOnlyDataDirectoryKeepsOldState) {
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::MountPrivateTmpfs(cfg.Paths.Data, "size=1m")) return 10;
    node = FullNode();
    Dump();
    const std::string before = ReadAll(state);
    if (before == "<missing>") return 11;
    if (::mount(nullptr, cfg.Paths.Data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return 12;
    node.Status = model::BANNED;
    agent::log::Capture cap;
    Dump();
    if (!cap.Find("Can't dump state") || cap.Find("State dumped")) return 13;
    if (ReadAll(state) != before) return 14;
    return node.Status == model::BANNED ? 0 : 15;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StateTest, NearlyFullFileSystemKeepsOldState) {
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::MountPrivateTmpfs(cfg.Paths.Data, "size=64k")) return 10;
    node = FullNode();
    Dump();
    const std::string before = ReadAll(state);
    if (before == "<missing>") return 11;
    // Fill the file system, then give back one page: room for a small file, not a big one.
    const std::string filler = dir / "data/filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string chunk(1024, 'f');
      for (int i = 0; i < 128 && out.write(chunk.data(), chunk.size()); ++i) {
      }
    }
    struct stat st {};
    if (::stat(filler.c_str(), &st) != 0 || st.st_size < 4096) return 12;
    if (::truncate(filler.c_str(), st.st_size - 4096) != 0) return 13;
    node.Stunnel.Config = std::string(32 * 1024, 'c');
    agent::log::Capture cap;
    Dump();
    if (!cap.Find("Can't dump state") || cap.Find("State dumped")) return 14;
    if (ReadAll(state) != before) return 15;
    if (ReadAll(temp) != "<missing>") return 16;
    model::Node loaded;
    if (model::DecodeNode(ReadAll(state), loaded)) return 17;
    return loaded.Status == model::ACTIVATED ? 0 : 18;
  });
  EXPECT_EQ(code, 0);
}

// The state file is never seen empty or torn, whenever the writer dies.
TEST_F(StateTest, KilledWriterLeavesAWrittenState) {
  node = FullNode();
  node.Status = model::NEW;
  node.Hostname = "host-0";
  node.Stunnel.Config = "";
  Dump();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 8000);
  int torn = 0, progressed = 0;
  for (int round = 0; round < 220; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int64_t i = 1;; ++i) {
        // Size varies from write to write so that a torn file cannot look whole.
        node.Status = model::NodeStatus{i};
        node.Hostname = "host-" + std::to_string(i);
        node.Stunnel.Config = std::string(static_cast<size_t>((i * 7919) % 3000), 'x');
        Dump();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    model::Node got;
    const std::string text = ReadAll(state);
    const bool ok = !model::DecodeNode(text, got) && got.Hostname == "host-" + std::to_string(model::StatusNumber(got.Status)) &&
                    got.Stunnel.Config.size() == static_cast<size_t>((model::StatusNumber(got.Status) * 7919) % 3000) &&
                    got.UUID == FullNode().UUID;
    if (!ok) ++torn;
    if (model::StatusNumber(got.Status) > 0) ++progressed;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(progressed, 0);  // the writer did replace the file during the run
}

TEST_F(StateTest, UptimesFromMonotonicClockAndKernel) {
  const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  agent::RefreshUptime(node, start);
  const auto agent_up = node.Uptime.Agent;
  EXPECT_GE(agent_up, 5000000000LL);
  EXPECT_LT(agent_up, 65000000000LL);
  EXPECT_GE(agent::UptimeAgent(start), agent_up);

  const auto system_up = node.Uptime.System;
  EXPECT_GT(system_up, 0);
  EXPECT_EQ(system_up % 1000000000LL, 0);
  double proc = 0;
  std::ifstream("/proc/uptime") >> proc;
  EXPECT_NEAR(static_cast<double>(system_up) / 1e9, proc, 5.0);
}

}  // namespace
