#include "agent/state_fixture.h"
#include "support/child_report.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace statetest;
TEST_F(StateTest, DumpThenLoadGivesTheSameRecord) {
  node = FullNode();
  node.WG.Local.PrivateKey = "secret-private-key";
  testsupport::LogCapture cap;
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
  model::Node wide = model_fixtures::WideNode();
  // A status is one of the eight (a wide one makes the file damaged, below).
  wide.Status = model::BANNED;
  node = wide;
  agent::StateDump(testsupport::FilesOf(cfg), node);
  const std::string text = ReadAll(state);
  for (const char* part :
       {"\"ID\": 18446744073709551615", "\"CreatedAt\": \"2038-01-19T03:14:08.000000001Z\"",
        "\"UpdatedAt\": \"2106-02-07T20:28:16.999999999+14:00\"", "\"agent\": 2147483648000000001"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  node = model::Node{};
  agent::StateLoad(testsupport::FilesOf(cfg), node);
  ExpectSameRecord(node, wide);
}

// A status no version writes would leave the node warning every cycle for ever: the file counts
// as damaged, nothing of it is taken but the identity (and that only where the record has none).
TEST_F(StateTest, AStatusNoVersionWritesMakesTheFileDamaged) {
  for (const int64_t status : {int64_t{8}, int64_t{99}, int64_t{-1}, int64_t{1} << 32}) {
    SCOPED_TRACE(status);
    model::Node stored = FullNode();
    stored.Status = model::NodeStatus{status};
    node = stored;
    Dump();
    testsupport::LogCapture cap;
    node = model::Node{};
    node.Api = "from-config";
    Load();
    const auto rec = cap.Find("State file refused");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, agent::log::Level::Warn);
    EXPECT_EQ(rec->Get("file"), state);
    EXPECT_NE(rec->Get("error").find(std::to_string(status)), std::string::npos);
    EXPECT_EQ(node.Status, model::NEW);
    EXPECT_EQ(node.Api, "from-config");
    EXPECT_EQ(node.WG.Subnet, "");
    EXPECT_EQ(node.UUID, stored.UUID);
    EXPECT_EQ(node.Token, stored.Token);
    // A record that holds an identity keeps it.
    node = model::Node{};
    node.UUID = "kept";
    node.Token = "kept-token";
    Load();
    EXPECT_EQ(node.UUID, "kept");
    EXPECT_EQ(node.Token, "kept-token");
  }
}

// The address and the UUID reach every request's URL and the service manager's status text: a
// stored value that any other way in would refuse counts as absent, with one WARN for each, and
// the rest of the file is taken.
TEST_F(StateTest, StoredAddressOrUUIDThatFailsItsCheckCountsAsAbsent) {
  struct Case {
    const char* field;
    std::string api, uuid;
  };
  const std::string good_uuid = FullNode().UUID;
  const Case cases[] = {
      {"api", "api.example.test\nWATCHDOG=trigger", good_uuid},
      {"api", "api.example.test/path?q", good_uuid},
      {"api", "user@api.example.test", good_uuid},
      {"api", "api.example.test:99999", good_uuid},
      {"api", "api.example.test\u0085", good_uuid},
      {"uuid", "api.example.test", "0190a1b2\nWATCHDOG=trigger"},
      {"uuid", "api.example.test", "not-a-uuid"},
      {"uuid", "api.example.test", good_uuid + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api + " / " + c.uuid);
    node = FullNode();
    node.Api = c.api;
    node.UUID = c.uuid;
    Dump();
    node = model::Node{};
    node.Api = "from-config";
    testsupport::LogCapture cap;
    Load();
    ASSERT_EQ(cap.Messages(), std::vector<std::string>{"Stored value refused"});
    const auto rec = cap.Find("Stored value refused");
    EXPECT_EQ(rec->level, agent::log::Level::Warn);
    EXPECT_EQ(rec->Get("file"), state);
    EXPECT_EQ(rec->Get("field"), c.field);
    EXPECT_FALSE(rec->Get("error").empty());
    EXPECT_EQ(node.Api, std::string(c.field) == "api" ? "from-config" : c.api);
    EXPECT_EQ(node.UUID, std::string(c.field) == "uuid" ? "" : c.uuid);
    EXPECT_EQ(node.Status, model::ACTIVATED);
    EXPECT_EQ(node.Token, FullNode().Token);
  }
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
  testsupport::LogCapture cap;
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
      {"status as text",
       "{\"status\": \"3\", \"uuid\": \"0190a1b2-0000-7000-8000-00000000000a\", \"hostname\": \"h2\"}",
       [](model::Node& n) {
         n.UUID = "0190a1b2-0000-7000-8000-00000000000a";
         n.Hostname = "h2";
       }},
      {"object for text", "{\"token\": {}, \"type\": \"kiosk\"}", [](model::Node& n) { n.Type = "kiosk"; }},
      {"integer out of range", "{\"screen\": {\"version\": 1e30, \"api\": \"m2\"}}",
       [](model::Node& n) { n.Screen.Api = "m2"; }},
      {"fraction for integer", "{\"status\": 2.5, \"api\": \"a2\"}", [](model::Node& n) { n.Api = "a2"; }},
      {"bad time stops there",
       "{\"uuid\": \"0190a1b2-0000-7000-8000-00000000000b\", \"CreatedAt\": \"yesterday\", \"hostname\": "
       "\"h2\"}",
       [](model::Node& n) { n.UUID = "0190a1b2-0000-7000-8000-00000000000b"; }},
      {"nested keeps the rest", "{\"wg\": {\"subnet\": \"10.9.0.0/24\"}}",
       [](model::Node& n) { n.WG.Subnet = "10.9.0.0/24"; }},
      {"null keeps the field", "{\"uuid\": null, \"DeletedAt\": null}",
       [](model::Node& n) { n.DeletedAt.set = false; }},
      {"key case ignored", "{\"UUID\": \"0190A1B2-0000-7000-8000-00000000000C\", \"unknown\": 1}",
       [](model::Node& n) { n.UUID = "0190A1B2-0000-7000-8000-00000000000C"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(state.c_str());
    if (c.content) testsupport::WriteAll(state, c.content, 0600);
    node = base;
    model::Node want = base;
    c.change(want);
    testsupport::LogCapture cap;
    Load();
    EXPECT_TRUE(cap.Records().empty());
    ExpectSameRecord(node, want);
  }
}

TEST_F(StateTest, LoadOfADirectoryOrUnreadablePathChangesNothing) {
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  node = FullNode();
  testsupport::LogCapture cap;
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
       [](StateTest& t) {
         ::unlink(t.state.c_str());
         ASSERT_EQ(::mkdir(t.state.c_str(), 0755), 0);
       },
       false},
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
    testsupport::LogCapture cap;
    Dump();
    Dump();
    auto recs = cap.Records();
    // In a missing data directory the list of the agent's files cannot be kept either: its own
    // WARN, beside the state file's ERROR.
    const auto unlisted =
        std::erase_if(recs, [](const auto& r) { return r.msg == "Created-files list not updated"; });
    EXPECT_EQ(unlisted, std::string(c.name) == "missing data dir" ? 2u : 0u);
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

// The state file is never seen empty or torn, whenever the writer dies.
TEST_F(StateTest, KilledWriterLeavesAWrittenState) {
  node = FullNode();
  node.Status = model::NEW;
  node.Hostname = "host-0";
  node.Stunnel.Config = "";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 8000);
  int torn = 0, progressed = 0;
  for (int round = 0; round < 220; ++round) {
    Dump();  // the record before the writer starts: status 0
    // Every other round the kill comes only after the writer's first write has finished, so
    // that those kills land in later writes however slow the machine; the other rounds may
    // kill it anywhere from its start, the first write included.
    const bool after_first_write = round % 2 == 1;
    testsupport::ChildReport first_write;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int64_t i = 1;; ++i) {
        // Size varies from write to write so that a torn file cannot look whole.
        node.Status = model::NodeStatus{i};
        node.Hostname = "host-" + std::to_string(i);
        node.Stunnel.Config = std::string(static_cast<size_t>((i * 7919) % 3000), 'x');
        Dump();
        if (i == 1) first_write.Tell();
      }
    }
    const bool reported = !after_first_write || first_write.Await();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(reported) << "round " << round << ": the writer never finished a write";
    model::Node got;
    const std::string text = ReadAll(state);
    const bool ok =
        !model::DecodeNode(text, got) &&
        got.Hostname == "host-" + std::to_string(model::StatusNumber(got.Status)) &&
        got.Stunnel.Config.size() == static_cast<size_t>((model::StatusNumber(got.Status) * 7919) % 3000) &&
        got.UUID == FullNode().UUID;
    if (!ok) ++torn;
    const bool moved = model::StatusNumber(got.Status) > 0;
    if (moved) ++progressed;
    // A finished write is never lost to a later kill.
    if (after_first_write && reported) {
      EXPECT_TRUE(moved) << "round " << round << ": " << text;
    }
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
