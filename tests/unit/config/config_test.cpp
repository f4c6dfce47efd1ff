#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/records.h"
#include "agent/startup.h"
#include "config/constants.h"
#include "config/ini.h"
#include "log/log.h"
#include "support/core_process.h"

namespace {

using agent::ConfigAgent;
using agent::ConfigFailure;

const char kFull[] =
    "[api]\napi = srv.example:8443\nmedia = media.example\nversion = 7\n"
    "[global]\ntype = screen\ngeotype = city\nloglevel = debug\n"
    "[paths]\nsettings = /s\ndata = /d\ntmp = /t\nwg = /w\nstunnel = /st\n"
    "[service]\nwireguard = wg-quick@meridane\nstunnel = stunnel4\nudp2tcp = udp2tcp\n";

ConfigAgent Overlay(ConfigAgent cfg, const std::string& text) {
  const auto parsed = agent::ini::Parse(text);
  EXPECT_FALSE(parsed.err()) << parsed.err().message();
  if (parsed.ok()) agent::ConfigOverlay(parsed.value(), cfg);
  return cfg;
}

class ConfigFile : public ::testing::Test {
 protected:
  coretest::TempDir dir_;
  ConfigAgent cfg_;
};

// Every field, for comparing whole records.
std::vector<std::string> Fields(const ConfigAgent& c) {
  return {c.API.API,         c.API.Media,      std::to_string(c.API.Version),
          c.Global.Type,     c.Global.GeoType, c.Global.LogLevel,
          c.Paths.Settings,  c.Paths.Data,     c.Paths.Tmp,
          c.Paths.WG,        c.Paths.Stunnel,  c.Service.WG,
          c.Service.Stunnel, c.Service.Udp2Tcp};
}

TEST(ConfigOverlay, EveryKeyMapsItsField) {
  const ConfigAgent c = Overlay({}, kFull);
  EXPECT_EQ(c.API.API, "srv.example:8443");
  EXPECT_EQ(c.API.Media, "media.example");
  EXPECT_EQ(c.API.Version, 7);
  EXPECT_EQ(c.Global.Type, "screen");
  EXPECT_EQ(c.Global.GeoType, "city");
  EXPECT_EQ(c.Global.LogLevel, "debug");
  EXPECT_EQ(c.Paths.Settings, "/s");
  EXPECT_EQ(c.Paths.Data, "/d");
  EXPECT_EQ(c.Paths.Tmp, "/t");
  EXPECT_EQ(c.Paths.WG, "/w");
  EXPECT_EQ(c.Paths.Stunnel, "/st");
  EXPECT_EQ(c.Service.WG, "wg-quick@meridane");
  EXPECT_EQ(c.Service.Stunnel, "stunnel4");
  EXPECT_EQ(c.Service.Udp2Tcp, "udp2tcp");
}

TEST(ConfigOverlay, VersionForms) {
  struct Case {
    const char* value;
    int64_t before, want;
  };
  const Case cases[] = {
      {"0x10", 0, 16}, {"010", 0, 8}, {"-5", 0, -5}, {"0b11", 0, 3},
      {"abc", 0, 0},   {"abc", 9, 9}, {"", 9, 9},    {"9223372036854775808", 9, 9},
  };
  for (const auto& c : cases) {
    ConfigAgent before;
    before.API.Version = c.before;
    EXPECT_EQ(Overlay(before, std::string("[api]\nversion = ") + c.value + "\n").API.Version, c.want)
        << c.value;
  }
}

TEST(ConfigOverlay, KeepsWhatTheFileDoesNotSet) {
  const ConfigAgent earlier = Overlay({}, kFull);
  // Removed keys, empty values, a missing section, sections and keys it does not know, and
  // names in another case all leave the earlier values.
  const ConfigAgent c = Overlay(earlier,
                                "[api]\napi =\nVersion = 3\n[global]\ntype = kiosk\nloglevel=\"\"\n"
                                "[Paths]\ndata = /other\n[extra]\nwg = x\n[paths]\nunknown = 1\n");
  ConfigAgent want = earlier;
  want.Global.Type = "kiosk";
  EXPECT_EQ(c.API.API, want.API.API);
  EXPECT_EQ(c.API.Version, want.API.Version);
  EXPECT_EQ(c.Global.Type, want.Global.Type);
  EXPECT_EQ(c.Global.LogLevel, want.Global.LogLevel);
  EXPECT_EQ(c.Paths.Data, want.Paths.Data);
  EXPECT_EQ(c.Paths.WG, want.Paths.WG);
  EXPECT_EQ(c.Service.Udp2Tcp, want.Service.Udp2Tcp);
}

TEST(ConfigOverlay, NoServiceSectionLeavesNamesEmpty) {
  const ConfigAgent c = Overlay({}, "[api]\napi = a\n[global]\ntype = t\n");
  EXPECT_EQ(c.Service.WG, "");
  EXPECT_EQ(c.Service.Stunnel, "");
  EXPECT_EQ(c.Service.Udp2Tcp, "");
  EXPECT_EQ(c.API.Version, 0);
}

TEST_F(ConfigFile, ReReadOverlaysTheLiveRecord) {
  const std::string path = dir_.Write("agent.ini", kFull);
  ASSERT_FALSE(agent::ReadConfig(path, cfg_));
  EXPECT_EQ(cfg_.Global.Type, "screen");
  EXPECT_EQ(cfg_.API.Version, 7);

  dir_.Write("agent.ini", "[global]\ntype =\nloglevel = error\n[api]\nversion = x\nmedia = m2\n");
  ASSERT_FALSE(agent::ReadConfig(path, cfg_));
  EXPECT_EQ(cfg_.Global.Type, "screen");  // emptied: kept
  EXPECT_EQ(cfg_.Global.LogLevel, "error");
  EXPECT_EQ(cfg_.API.Version, 7);  // does not parse: kept
  EXPECT_EQ(cfg_.API.Media, "m2");
  EXPECT_EQ(cfg_.API.API, "srv.example:8443");  // removed: kept
  EXPECT_EQ(cfg_.Service.WG, "wg-quick@meridane");
}

// Comments of any length up to the cap are a file like any other.
TEST_F(ConfigFile, AFileAtTheSizeCapIsRead) {
  const std::string tail = "\n[global]\ntype = capped\n";
  const std::string text = "# " + std::string(agent::kConfigFileMaxBytes - 2 - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), agent::kConfigFileMaxBytes);
  ASSERT_FALSE(agent::ReadConfig(dir_.Write("agent.ini", text), cfg_));
  EXPECT_EQ(cfg_.Global.Type, "capped");
}

TEST_F(ConfigFile, EmptyTypeAtStartStaysEmpty) {
  ASSERT_FALSE(agent::ReadConfig(dir_.Write("agent.ini", "[global]\ntype =\n"), cfg_));
  EXPECT_EQ(cfg_.Global.Type, "");
}

TEST_F(ConfigFile, FollowsSymbolicLinks) {
  const std::string target = dir_.Write("real.ini", "[global]\ntype = linked\n");
  const std::string link = dir_.path() + "/link.ini";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(agent::ReadConfig(link, cfg_));
  EXPECT_EQ(cfg_.Global.Type, "linked");
}

struct FailureCase {
  const char* name;
  std::string path;  // relative to the temp dir; "dir" is a directory
  ConfigFailure kind;
  std::string want_plain;  // text after the date and time, {} standing for the path
  std::string want_error;  // error attribute of the structured record, {} for the path
};

std::string Fill(std::string s, const std::string& path) {
  for (size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, path);
  return s;
}

// A unix socket bound at path, left in place; false when it cannot be made.
bool MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The reader hands the failure back and leaves the record alone; the start reports it as a plain
// line and the hangup re-read as an ERROR record, and both end the process with status 1. A path
// that is no regular file is refused without being opened for reading (a FIFO without a writer
// would hold the reader for good, a device would feed it without end), and so is a file past the
// size cap.
TEST_F(ConfigFile, FailuresLeaveTheRecordAndEndTheProcessWithStatusOne) {
  dir_.Write("bad.ini", "[api]\napi = a\nnot a pair\n");
  ::mkdir((dir_.path() + "/dir").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir_.path() + "/fifo.ini").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir_.path() + "/zero.ini").c_str()), 0);
  ASSERT_TRUE(MakeSocket(dir_.path() + "/socket.ini"));
  dir_.Write("big.ini", "# " + std::string(agent::kConfigFileMaxBytes - 3, 'x') + "\n[");
  const FailureCase cases[] = {
      {"FIFO", "fifo.ini", ConfigFailure::Read, "Fail to read {}: {} is a FIFO, not a regular file",
       "{} is a FIFO, not a regular file"},
      {"character device", "zero.ini", ConfigFailure::Read,
       "Fail to read {}: {} is a character device, not a regular file",
       "{} is a character device, not a regular file"},
      {"socket", "socket.ini", ConfigFailure::Read, "Fail to read {}: {} is a socket, not a regular file",
       "{} is a socket, not a regular file"},
      {"past the size cap", "big.ini", ConfigFailure::Read,
       "Fail to read {}: {} is over 1048576 bytes: too large for a configuration file",
       "{} is over 1048576 bytes: too large for a configuration file"},
      {"missing", "none.ini", ConfigFailure::Examine, "Config problem: stat {}: No such file or directory",
       "stat {}: No such file or directory"},
      {"directory", "dir", ConfigFailure::Read, "Fail to read {}: read {}: Is a directory",
       "read {}: Is a directory"},
      {"syntax", "bad.ini", ConfigFailure::Read,
       "Fail to read {}: line 3: neither a section, a key = value pair nor a comment",
       "line 3: neither a section, a key = value pair nor a comment"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.path() + "/" + c.path;

    ConfigAgent cfg = Overlay({}, kFull);
    const agent::ConfigError failed = agent::ReadConfig(path, cfg);
    EXPECT_TRUE(failed) << c.name;
    EXPECT_EQ(failed.kind, c.kind) << c.name;
    EXPECT_EQ(failed.err.message(), Fill(c.want_error, path)) << c.name;
    EXPECT_EQ(Fields(cfg), Fields(Overlay({}, kFull))) << c.name;

    const auto init = coretest::RunInChild([&] {
      ::alarm(30);  // a failure taken for success would go on to run the agent
      agent::Records r;
      std::string program = "vellamor-agent", arg = path;
      char* argv[] = {program.data(), arg.data(), nullptr};
      std::_Exit(agent::Main(2, argv, r));
    });
    EXPECT_EQ(init.status, 1) << c.name;
    EXPECT_EQ(init.out, "") << c.name;
    ASSERT_TRUE(coretest::StartsWithShape(init.err, "####/##/## ##:##:## ")) << c.name << ": " << init.err;
    EXPECT_EQ(init.err.substr(20), Fill(c.want_plain, path) + "\n") << c.name;

    const auto reread = coretest::RunInChild([&] {
      ::alarm(30);  // a failure taken for success would leave the signal task waiting
      agent::Records r;
      r.config_path = path;
      // Only the failure's own record: the signal's INFO records are not about the file.
      agent::log::Install(agent::log::Level::Error);
      agent::signalsChan.Clear();
      agent::DeliverSignal(SIGHUP);
      agent::signalsHandler(r);
    });
    EXPECT_EQ(reread.status, 1) << c.name;
    EXPECT_EQ(reread.err, "") << c.name;
    const std::string tail = " level=ERROR msg=\"Reading config failed\" path=" + path + " error=\"" +
                             Fill(c.want_error, path) + "\"\n";
    ASSERT_GE(reread.out.size(), tail.size()) << c.name;
    EXPECT_EQ(reread.out.substr(reread.out.size() - tail.size()), tail) << c.name;
    EXPECT_EQ(coretest::LogTimeLength(reread.out), reread.out.size() - tail.size()) << reread.out;
  }
}

}  // namespace
