// The last report the server took, kept across restarts in <data>/last-report.
#include "agent/last_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "agent/notify.h"
#include "agent/records.h"
#include "config/constants.h"
#include "support/local_fs.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using Clock = agent::LastReport::Clock;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1900000000;  // 2030-03-17

class LastReportTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg.Paths.Data = dir.path(); }
  std::string Path() const { return dir.path() + "/last-report"; }
  std::string Listed() const { return testsupport::ReadAll(dir.path() + "/created-files"); }
  testsupport::TempDir dir;
  agent::ConfigAgent cfg;
  agent::Constants fixed;
};

TEST_F(LastReportTest, LoadsTheTimeItHolds) {
  struct Case {
    const char* held;  // nullptr: no file
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"1899999000\n", 1899999000},
      {"1899999000", 1899999000},
      {" 1899999000 \n\n", 1899999000},  // read back trimmed, as every one-value file
      {"1900000000\n", kNow},            // this very second
      {"0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held ? c.held : "no file");
    ::unlink(Path().c_str());
    if (c.held) testsupport::WriteAll(Path(), c.held, 0600);
    testsupport::LogCapture cap;
    agent::LastReport kept;
    kept.Load(testsupport::FilesOf(cfg), kNow);
    EXPECT_EQ(kept.loaded(), c.want);
    EXPECT_TRUE(cap.Records().empty());
  }
}

// A file the agent would never write, or one that names a time still to come, is set aside
// with one WARN, and the node shows no report yet.
TEST_F(LastReportTest, AMalformedOrFutureFileIsSetAside) {
  struct Case {
    std::string held;
    std::string error;
  };
  const Case cases[] = {
      {"", "not a time in seconds"},
      {"\n", "not a time in seconds"},
      {"yesterday\n", "not a time in seconds"},
      {"-5\n", "not a time in seconds"},
      {"+1899999000\n", "not a time in seconds"},
      {"1899999000.5\n", "not a time in seconds"},
      {"1899999000 1899999001\n", "not a time in seconds"},
      {"0x71C5E5C0\n", "not a time in seconds"},
      {"99999999999999999999999\n", "not a time in seconds"},
      {"1900000001\n", "after the current time"},
      {"9999999999\n", "after the current time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    testsupport::WriteAll(Path(), c.held, 0600);
    testsupport::LogCapture cap;
    agent::LastReport kept;
    kept.Load(testsupport::FilesOf(cfg), kNow);
    EXPECT_EQ(kept.loaded(), std::nullopt);
    ASSERT_EQ(cap.Messages(), std::vector<std::string>{"Stored value refused"});
    const auto rec = cap.Find("Stored value refused");
    EXPECT_EQ(rec->level, agent::log::Level::Warn);
    EXPECT_EQ(rec->Get("file"), Path());
    EXPECT_EQ(rec->Get("error"), c.error);
    // Left for the next report to replace.
    EXPECT_EQ(testsupport::ReadAll(Path()), c.held);
  }
  // A directory in its place cannot be read.
  ::unlink(Path().c_str());
  ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);
  testsupport::LogCapture cap;
  agent::LastReport kept;
  kept.Load(testsupport::FilesOf(cfg), kNow);
  EXPECT_EQ(kept.loaded(), std::nullopt);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Stored value refused"});
}

// Written at the first report of a run, then at most once an interval, and at the stop; never
// the same time twice. Owner-only, and listed once for a purge.
TEST_F(LastReportTest, WrittenAtTheFirstReportThenHourlyAndAtTheStop) {
  struct Step {
    Clock::duration at;  // since the start
    std::optional<int64_t> answered;
    bool stopping;
    std::string file;  // what it holds afterwards
  };
  const std::string none = "<missing>";
  const Step steps[] = {
      {0s, std::nullopt, false, none},           // no report yet: nothing to keep
      {10s, 1000, false, "1000\n"},              // the run's first
      {20s, 1010, false, "1000\n"},              // within the hour: the flash is spared
      {59min, 4540, false, "1000\n"},            //
      {60min + 10s, 4610, false, "4610\n"},      // an hour after the last write
      {60min + 20s, 4620, false, "4610\n"},      //
      {60min + 30s, 4620, true, "4620\n"},       // the stop writes what it has
      {60min + 40s, 4620, true, "4620\n"},       // and nothing twice
      {3h, 4620, false, "4620\n"},               //
      {3h + 10s, std::nullopt, true, "4620\n"},  // a stop with nothing newer
  };
  agent::LastReport kept;
  const Clock::time_point start{};
  std::string held = none;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    const ino_t before = held == none ? 0 : testsupport::InodeOf(Path());
    testsupport::LogCapture cap;
    kept.Keep(testsupport::FilesOf(cfg), fixed, s.answered, s.stopping, start + s.at);
    EXPECT_EQ(testsupport::ReadAll(Path()), s.file);
    EXPECT_TRUE(cap.Records().empty());
    if (s.file != none) {
      EXPECT_EQ(testsupport::ModeOf(Path()), 0600);
      EXPECT_EQ(Listed(), Path() + "\n");
    }
    // Not written at all when it keeps what it held: replaced, a file would be another inode.
    if (s.file == held && before != 0) {
      EXPECT_EQ(testsupport::InodeOf(Path()), before);
    }
    held = s.file;
  }
  // A new run writes its own first report at once, whatever the last one wrote.
  agent::LastReport next;
  next.Keep(testsupport::FilesOf(cfg), fixed, 9000, false, start + 3h + 20s);
  EXPECT_EQ(testsupport::ReadAll(Path()), "9000\n");
  EXPECT_EQ(Listed(), Path() + "\n");
}

// A write that fails is said once and tried again an interval later, or at the stop.
TEST_F(LastReportTest, AFailedWriteIsSaidAndTriedAgainLater) {
  cfg.Paths.Data = dir.path() + "/absent";
  agent::LastReport kept;
  const Clock::time_point start{};
  testsupport::LogCapture cap;
  kept.Keep(testsupport::FilesOf(cfg), fixed, 1000, false, start);
  kept.Keep(testsupport::FilesOf(cfg), fixed, 1010, false, start + 10s);
  // Listing it failed first, in its own words; then the write. Neither again within the interval.
  ASSERT_EQ(cap.Messages(),
            (std::vector<std::string>{"Created-files list not updated", "Can't store last report"}));
  EXPECT_EQ(cap.Find("Can't store last report")->level, agent::log::Level::Error);
  EXPECT_EQ(cap.Find("Can't store last report")->Get("file"), cfg.Paths.Data + "/last-report");
  ASSERT_EQ(::mkdir(cfg.Paths.Data.c_str(), 0700), 0);
  kept.Keep(testsupport::FilesOf(cfg), fixed, 1020, true, start + 20s);
  EXPECT_EQ(testsupport::ReadAll(cfg.Paths.Data + "/last-report"), "1020\n");
}

// Until this run's first report the status shows the one an earlier run kept.
TEST_F(LastReportTest, TheStatusShowsTheKeptReportAfterARestart) {
  agent::Records r;
  r.config.Paths.Data = dir.path();
  r.config_path = "/etc/vellamor/agent.ini";
  r.node.Api = "manage.example:443";
  EXPECT_EQ(agent::StatusView(r).last_report, std::nullopt);
  testsupport::WriteAll(Path(), "1899999000\n", 0600);
  r.last_report.Load(testsupport::FilesOf(r.config), kNow);
  EXPECT_EQ(agent::StatusView(r).last_report, 1899999000);
  EXPECT_NE(agent::notify::StatusText(agent::StatusView(r)).find(" \u00b7 last report "), std::string::npos);
}

}  // namespace
