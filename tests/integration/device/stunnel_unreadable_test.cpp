// psk.txt when the agent may not read it: the packaged unit runs it as root without
// CAP_DAC_OVERRIDE, and the file it gives to stunnel4 (0600) is then closed to it. The calls run
// on a thread that has dropped CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from its effective set,
// as the service has; the file must still be written once, not at every check.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/fs.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "device/stunnel_fixture.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace stunneltest;

// Sets whether the calling thread passes over file permissions as root does. Capabilities
// belong to the thread, and the permitted set keeps both, so they can be raised again.
bool PassOverPermissions(bool on) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    const uint32_t bit = 1u << (cap % 32);
    data[cap / 32].effective = on ? data[cap / 32].effective | bit : data[cap / 32].effective & ~bit;
  }
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// Runs fn on a thread of its own that may not pass over file permissions.
void WithoutOverride(const std::function<void()>& fn) {
  std::thread t([&fn] {
    if (!PassOverPermissions(false)) {
      ADD_FAILURE() << "capset: " << std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
}

// What the test itself does to the file, with the capabilities back for the time it takes.
void AsRoot(const std::function<void()>& fn) {
  ASSERT_TRUE(PassOverPermissions(true));
  fn();
  ASSERT_TRUE(PassOverPermissions(false));
}

struct Identity {
  ino_t ino = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

class UnreadableKeyTest : public StunnelTest {
 protected:
  void SetUp() override {
    StunnelTest::SetUp();
    pw_ = ::getpwnam("stunnel4");
    ASSERT_NE(pw_, nullptr) << "the stunnel4 package makes this account";
  }
  // A file of stunnel4's, 0600, as the account's package or another run left it.
  void PlaceForTheAccount(const std::string& path, const std::string& content) {
    testsupport::WriteAll(path, content, 0600);
    ASSERT_EQ(::chown(path.c_str(), pw_->pw_uid, pw_->pw_gid), 0);
  }
  // Another program puts a new file in the key file's place.
  void Replace(const std::string& content) {
    const std::string fresh = cfg.Paths.Stunnel + "/psk.new";
    PlaceForTheAccount(fresh, content);
    ASSERT_EQ(::rename(fresh.c_str(), PSK().c_str()), 0);
  }
  // Another program writes the key file in place; until the clock moves on past the agent's
  // write, the file's times are touched again, so that they show the change.
  void Overwrite(const std::string& content) {
    const Identity before = IdentityOf(PSK());
    common::ScopedFd fd(::open(PSK().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    while (IdentityOf(PSK()).ctime == before.ctime || IdentityOf(PSK()).mtime == before.mtime) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(::futimens(fd.get(), nullptr), 0);
    }
    ASSERT_EQ(IdentityOf(PSK()).ino, before.ino);
  }
  const struct passwd* pw_ = nullptr;
};

// The key file checks of a run: the first writes the file, or rewrites the one there that the
// run has no record of; later ones leave it alone until it changes behind the agent's back or
// the identity changes, and then rewrite it once.
TEST_F(UnreadableKeyTest, RewrittenOnlyWhenNotTheRunsOwnWrite) {
  enum class Meddle { kNothing, kReplace, kOverwrite, kNewToken };
  struct Case {
    const char* name;
    bool there_at_start;              // a file of the account's with the node's own line, of no record
    Meddle meddle;                    // after the first check
    std::vector<std::string> first;   // INFO of the first check
    std::vector<std::string> second;  // INFO of the check after the meddling
    std::string token;                // the identity's token in the end
  };
  const std::vector<std::string> filled = {"stunnel: PSK filled"};
  const std::vector<std::string> rewritten = {"stunnel: PSK rewritten"};
  const Case cases[] = {
      {"written by this run", false, Meddle::kNothing, filled, {}, "abc"},
      {"replaced by another file", false, Meddle::kReplace, filled, rewritten, "abc"},
      {"written in place, same size", false, Meddle::kOverwrite, filled, rewritten, "abc"},
      {"there at start, not recorded", true, Meddle::kNothing, rewritten, {}, "abc"},
      {"the token changed", false, Meddle::kNewToken, filled, rewritten, "another"},
  };
  for (const auto& c : cases) {
    ::unlink(PSK().c_str());
    node.Token = "abc";
    psk_written = agent::PSKWritten{};
    if (c.there_at_start) PlaceForTheAccount(PSK(), KeyLine());
    WithoutOverride([&] {
      SCOPED_TRACE(c.name);  // traces belong to the thread that fails
      testsupport::LogCapture cap;
      const auto check = [&](const std::vector<std::string>& infos) {
        cap.Clear();
        EXPECT_FALSE(agent::StunnelKeepPSK(testsupport::FilesOf(cfg), node, psk_written, true));
        EXPECT_EQ(Infos(cap), infos);
        if (auto rec = cap.Find("stunnel: PSK rewritten")) {
          EXPECT_EQ(rec->Get("was"), "unreadable");
          EXPECT_EQ(rec->Get("file"), PSK());
        } else {
          EXPECT_TRUE(cap.Find("stunnel: PSK follows the node") || cap.Find("stunnel: PSK filled"));
        }
      };
      check(c.first);
      // The condition itself: the agent cannot read what it gave to the account.
      const auto read = common::ReadFile(PSK(), common::Links::kRefuse);
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.err().message().find("Permission denied"), std::string::npos) << read.err().message();
      EXPECT_EQ(OwnerOf(PSK()).uid, pw_->pw_uid);
      switch (c.meddle) {
        case Meddle::kNothing:
          break;
        case Meddle::kReplace:
          AsRoot([&] { Replace(LineOf(kOtherUUID, "other")); });
          break;
        case Meddle::kOverwrite:
          AsRoot([&] { Overwrite(LineOf(kUUID, "other")); });
          break;
        case Meddle::kNewToken:
          node.Token = c.token;
          break;
      }
      check(c.second);
      const Identity settled = IdentityOf(PSK());
      for (int i = 0; i < 3; ++i) check({});
      EXPECT_EQ(IdentityOf(PSK()), settled);
      AsRoot([&] {
        EXPECT_EQ(ReadAll(PSK()), LineOf(kUUID, c.token));
        EXPECT_EQ(ModeOf(PSK()), 0600);
        EXPECT_EQ(OwnerOf(PSK()).uid, pw_->pw_uid);
      });
      EXPECT_FALSE(testsupport::AnyRecordContains(cap, std::string(kKeyOfAbc).substr(0, 16)));
    });
  }
}

// The set-up after approval reads the file too: it holds an unreadable one to the same record,
// whichever of the two calls wrote it.
TEST_F(UnreadableKeyTest, SetupHoldsTheFileToTheSameRecord) {
  const std::vector<std::string> kept = {"stunnel: Config up to date", "stunnel: PSK already exist"};
  const std::vector<std::string> filled = {"stunnel: Config up to date", "stunnel: PSK filled"};
  ASSERT_FALSE(agent::StunnelFillConfig(testsupport::FilesOf(cfg), node));
  PlaceForTheAccount(PSK(), LineOf(kOtherUUID, "other"));
  WithoutOverride([&] {
    testsupport::LogCapture cap;
    const auto setup = [&](const std::vector<std::string>& infos) {
      cap.Clear();
      EXPECT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
      EXPECT_EQ(Infos(cap), infos);
    };
    setup(filled);  // nothing recorded yet
    const Identity first = IdentityOf(PSK());
    setup(kept);
    setup(kept);
    EXPECT_EQ(IdentityOf(PSK()), first);
    AsRoot([&] { Replace(KeyLine()); });  // the right line, but not this run's write
    setup(filled);
    const Identity second = IdentityOf(PSK());
    setup(kept);
    // A file the periodic check wrote is the setup's own as well, and the other way round.
    cap.Clear();
    EXPECT_FALSE(agent::StunnelKeepPSK(testsupport::FilesOf(cfg), node, psk_written, true));
    EXPECT_EQ(Infos(cap), std::vector<std::string>{});
    EXPECT_EQ(IdentityOf(PSK()), second);
    AsRoot([&] { Replace(KeyLine()); });
    cap.Clear();
    EXPECT_FALSE(agent::StunnelKeepPSK(testsupport::FilesOf(cfg), node, psk_written, true));
    EXPECT_EQ(Infos(cap), std::vector<std::string>{"stunnel: PSK rewritten"});
    setup(kept);
    AsRoot([&] { EXPECT_EQ(ReadAll(PSK()), KeyLine()); });
  });
}

}  // namespace
