// stunnel setup as root: the key file given to the stunnel4 account, a key write that fails, an
// account missing from a private /etc/passwd, and an owner a user namespace cannot give.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/sha256.h"
#include "device/stunnel_fixture.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace stunneltest;

// Writes the whole text in a single call, since the kernel takes an ID map in one write only; a
// short write counts as failure. The file must already exist, as nothing is created.
bool WriteProcFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a child with a private mount namespace whose /etc/passwd lacks the account.
int MissingAccountChild(const agent::ConfigAgent& cfg, const model::Node& node,
                        const std::string& passwd_copy, const std::string& psk) {
  // Codes from 90 up mean the surroundings could not be set up, and the caller skips the test;
  // lower nonzero codes are real failures.
  if (::unshare(CLONE_NEWNS) != 0) return 90;
  // Makes every mount private first, or the bind mount over /etc/passwd could spread to the parent
  // namespace and hide the account from the whole system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
  if (::mount(passwd_copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 92;
  // The account may still be found through another source of the user database; then the case
  // cannot be staged.
  if (::getpwnam("stunnel4") != nullptr) return 93;
  agent::PSKWritten psk_written;
  testsupport::LogCapture cap;
  // Setup must return an error although the configuration and the key line have both been written
  // by then.
  if (!agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written)) return 1;
  // All messages in their exact order: the configuration is done before the key file, and the
  // failed lookup is logged first in general and then by the stunnel code.
  const std::vector<std::string> want = {"Config hash", "Config updated", "stunnel: Config updated",
                                         "User lookup failed", "stunnel: Getting user data failed"};
  if (cap.Messages() != want) return 2;
  if (cap.Find("stunnel: Getting user data failed")->Get("file") != psk) return 3;
  if (cap.Find("User lookup failed")->Get("user") != "stunnel4") return 4;
  // With nobody to give it to, the key file stays root's and closed to others.
  if (OwnerOf(psk).uid != 0 || ModeOf(psk) != 0600) return 5;
  cap.Clear();
  // The second run succeeds: it finds the node's own line and does not look the account up again,
  // so the earlier error does not repeat.
  if (agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written)) return 6;
  if (!cap.Find("stunnel: PSK already exist") || cap.Find("User lookup failed")) return 7;
  return 0;
}

// In a child inside a user namespace that maps only root: the account's IDs exist in the user
// database but cannot be given to a file.
int ChownFailsChild(const agent::ConfigAgent& cfg, const model::Node& node, const std::string& psk) {
  if (::unshare(CLONE_NEWUSER) != 0) return 90;
  // The order matters: without rights in the parent namespace, gid_map can be written only after
  // setgroups is denied. "0 0 1" maps one ID, 0 inside to 0 outside, which leaves stunnel4's IDs
  // unmapped.
  if (!WriteProcFile("/proc/self/setgroups", "deny") || !WriteProcFile("/proc/self/uid_map", "0 0 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 0 1"))
    return 91;
  agent::PSKWritten psk_written;
  testsupport::LogCapture cap;
  auto err = agent::StunnelFillPSK(testsupport::FilesOf(cfg), node, psk_written);
  if (!err) return 1;
  auto rec = cap.Find("stunnel: Chown failed");
  if (!rec || rec->Get("file") != psk) return 2;
  // An unmapped ID gives EINVAL rather than a permission error. The returned error and the logged
  // one must be the same text, with the path in it.
  if (err.message() != "chown " + psk + ": Invalid argument" || rec->Get("error") != err.message()) return 3;
  if (cap.Find("stunnel: PSK filled")) return 4;
  return 0;
}

TEST_F(StunnelTest, FirstSetupWritesConfigAndKeyForTheAccount) {
  const struct passwd* pw = ::getpwnam("stunnel4");
  ASSERT_NE(pw, nullptr) << "the stunnel4 package makes this account";
  const int64_t uid = pw->pw_uid, gid = pw->pw_gid;
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
  EXPECT_EQ(Infos(cap), (std::vector<std::string>{"stunnel: Config updated", "stunnel: PSK filled"}));
  EXPECT_EQ(cap.Find("stunnel: PSK filled")->Get("file"), PSK());
  EXPECT_EQ(ReadAll(PSK()), KeyLine());
  EXPECT_EQ(ModeOf(PSK()), 0600);
  EXPECT_EQ(OwnerOf(PSK()).uid, uid);
  EXPECT_EQ(OwnerOf(PSK()).gid, gid);
  // The configuration must point at the very file that was filled, or stunnel would start without
  // the key.
  EXPECT_NE(ReadAll(cfg.Paths.Stunnel + "/stunnel.conf").find("PSKsecrets = " + PSK() + "\n"),
            std::string::npos);
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, kKeyOfAbc));
  EXPECT_FALSE(testsupport::AnyRecordContains(cap, std::string(kKeyOfAbc).substr(0, 16)));
}

TEST_F(StunnelTest, SecondSetupRewritesNothing) {
  ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
  // The inode shows a replacement by a new file, the modification time a rewrite in place; only
  // both together prove that nothing was written.
  const ino_t ino = testsupport::InodeOf(PSK());
  const int64_t mtime = testsupport::MtimeNanosOf(PSK());
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
  EXPECT_EQ(Infos(cap),
            (std::vector<std::string>{"stunnel: Config up to date", "stunnel: PSK already exist"}));
  EXPECT_FALSE(cap.Find("stunnel: PSK already exist")->Has("file"));
  EXPECT_FALSE(cap.Find("User lookup failed"));
  EXPECT_EQ(ReadAll(PSK()), KeyLine());
  EXPECT_EQ(testsupport::InodeOf(PSK()), ino);
  EXPECT_EQ(testsupport::MtimeNanosOf(PSK()), mtime);
}

TEST_F(StunnelTest, KeyFileOfAnotherIdentityIsWrittenAnew) {
  // With the configuration already written, each setup below finds it up to date, and only the key
  // file's messages can vary. The new UUID and token do not change it.
  ASSERT_FALSE(agent::StunnelFillConfig(testsupport::FilesOf(cfg), node));
  // A purged and reinstalled device keeps the old key file, but has a new UUID and token; a
  // damaged file or a link in its place is no key of this node either.
  const struct passwd* pw = ::getpwnam("stunnel4");
  ASSERT_NE(pw, nullptr);
  const int64_t uid = pw->pw_uid;
  // The link leads to the right line on purpose: good content behind a link must still not be
  // accepted.
  testsupport::WriteAll(dir / "elsewhere", KeyLine());
  struct Case {
    std::string what, uuid, token, before;
  };
  // "damaged" keeps the UUID and the length but has a wrong key, and "no line end" lacks just the
  // final newline, so the whole line has to match, not a part of it.
  const Case cases[] = {
      {"new token", kUUID, "reinstalled", KeyLine()},
      {"new UUID", "0190a5e4-7c2b-7def-8a3b-ba9876543210", "abc", KeyLine()},
      {"damaged", kUUID, "abc", std::string(kUUID) + ":" + std::string(64, '0') + "\n"},
      {"no line end", kUUID, "abc", KeyLine().substr(0, KeyLine().size() - 1)},
      {"link", kUUID, "abc", "<link>"},
  };
  for (const auto& c : cases) {
    ::unlink(PSK().c_str());
    if (c.before == "<link>") {
      ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), PSK().c_str()), 0);
    } else {
      testsupport::WriteAll(PSK(), c.before, 0600);
    }
    node.UUID = c.uuid;
    node.Token = c.token;
    // The expected line is built here from its parts: UUID, colon, the 32-byte digest as 64 hex
    // digits, newline.
    const std::string line = c.uuid + ":" + common::HexBytes(common::Sha256(c.token).value()) + "\n";
    testsupport::LogCapture cap;
    ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written)) << c.what;
    // StunnelSetup reports a replaced key file as filled, where StunnelKeepPSK says rewritten.
    EXPECT_EQ(Infos(cap), (std::vector<std::string>{"stunnel: Config up to date", "stunnel: PSK filled"}))
        << c.what;
    EXPECT_EQ(ReadAll(PSK()), line) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat(PSK().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(ModeOf(PSK()), 0600) << c.what;
    EXPECT_EQ(OwnerOf(PSK()).uid, uid) << c.what;
    // Skips the UUID and the colon to take the first 16 digits of the new key.
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, line.substr(c.uuid.size() + 1, 16))) << c.what;
    // For an old key line, 40 characters are the 36 of the UUID, the colon and three key digits,
    // so a message that names only the UUID does not trip this.
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, c.before.substr(0, 40))) << c.what;
  }
  EXPECT_EQ(ReadAll(dir / "elsewhere"), KeyLine());  // the link was replaced, not followed
}

TEST_F(StunnelTest, KeyFileOthersCanReadIsNarrowed) {
  ASSERT_FALSE(agent::StunnelFillConfig(testsupport::FilesOf(cfg), node));
  const struct passwd* pw = ::getpwnam("stunnel4");
  ASSERT_NE(pw, nullptr);
  // Each mode opens the file to the group, to others or to both.
  for (const mode_t wide : {0644, 0640, 0604, 0660}) {
    testsupport::WriteAll(PSK(), KeyLine(), wide);
    // The umask may cut the mode given at creation, for example 0660 to 0640 under 022, so it is
    // set again explicitly.
    ASSERT_EQ(::chmod(PSK().c_str(), wide), 0);
    // Starting as root's, the file shows below that setup also hands it to the account.
    ASSERT_EQ(::chown(PSK().c_str(), 0, 0), 0);
    testsupport::LogCapture cap;
    ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written)) << std::oct << wide;
    // The line is this node's: nothing is filled, the mode alone changes (and the owner with it).
    EXPECT_EQ(Infos(cap),
              (std::vector<std::string>{"stunnel: Config up to date", "stunnel: PSK already exist"}))
        << std::oct << wide;
    EXPECT_EQ(ReadAll(PSK()), KeyLine());
    EXPECT_EQ(ModeOf(PSK()), 0600) << std::oct << wide;
    EXPECT_EQ(OwnerOf(PSK()).uid, pw->pw_uid) << std::oct << wide;
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, std::string(kKeyOfAbc).substr(0, 16)));
  }
}

TEST_F(StunnelTest, WithoutATokenTheKeyFileStays) {
  // Token unreadable at start: no line to hold the file to, and the one there may be the tunnel's.
  testsupport::WriteAll(PSK(), KeyLine(), 0600);
  // The configuration is filled after the token is cleared and still counts as up to date in the
  // setup that follows.
  node.Token = "";
  ASSERT_FALSE(agent::StunnelFillConfig(testsupport::FilesOf(cfg), node));
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
  EXPECT_EQ(Infos(cap),
            (std::vector<std::string>{"stunnel: Config up to date", "stunnel: PSK already exist"}));
  EXPECT_EQ(ReadAll(PSK()), KeyLine());
}

TEST_F(StunnelTest, KeyIsTheDigestOfTheTokenAsHeld) {
  struct Case {
    std::string token, key;
  };
  // The token is hashed exactly as held: an empty one gives the digest of no input, and a trailing
  // newline is part of it, not trimmed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc\n", "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb"},
  };
  for (const auto& c : cases) {
    node.Token = c.token;
    // Called directly, because StunnelSetup keeps an existing key file when the token is empty.
    // The second case also shows that this call replaces what the first one wrote.
    ASSERT_FALSE(agent::StunnelFillPSK(testsupport::FilesOf(cfg), node, psk_written));
    EXPECT_EQ(ReadAll(PSK()), std::string(kUUID) + ":" + c.key + "\n");
  }
}

TEST_F(StunnelTest, FailedWriteLeavesNoKeyFileBehind) {
  // A key file that could not be written must not stop the next setup from writing it. Files may
  // grow to 16 bytes only, in a child: the key line's write fails.
  const int code = testsupport::RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The key line is 102 bytes (36 + 1 + 64 + 1), well past the limit. With SIGXFSZ ignored, the
    // write returns an error instead of killing the child.
    const struct rlimit small = {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 10;
    testsupport::LogCapture cap;
    if (!agent::StunnelFillPSK(testsupport::FilesOf(cfg), node, psk_written)) return 1;
    auto rec = cap.Find("stunnel: PSK writing failed");
    if (!rec || rec->Get("file") != PSK()) return 2;
    return cap.Find("stunnel: PSK filled") ? 3 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(PSK()), "<missing>");
  // Looks for the name anywhere in each entry, so a leftover temporary file named after the key
  // file is found too.
  for (const auto& name : testsupport::ListDir(cfg.Paths.Stunnel))
    EXPECT_EQ(name.find("psk.txt"), std::string::npos) << name;
  // The limit ended with the child, so the parent can write the file in full.
  ASSERT_FALSE(agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written));
  EXPECT_EQ(ReadAll(PSK()), KeyLine());
}

TEST_F(StunnelTest, MissingAccountLeavesTheFileToTheAgent) {
  std::ifstream in("/etc/passwd");
  std::ostringstream kept;
  // The colon keeps accounts whose names merely begin the same way, and rfind from position 0
  // matches at the line start only.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("stunnel4:", 0) != 0) kept << line << "\n";
  testsupport::WriteAll(dir / "passwd", kept.str());
  const int code =
      testsupport::RunInChild([&] { return MissingAccountChild(cfg, node, dir / "passwd", PSK()); });
  if (code >= 90) GTEST_SKIP() << "no private mount namespace here (" << code << ")";
  EXPECT_EQ(code, 0);
  // Just the mounts were private to the child; the key file it wrote is on the shared file system
  // and remains.
  EXPECT_EQ(ReadAll(PSK()), KeyLine());
}

TEST_F(StunnelTest, ChownFailureNamesThePath) {
  const int code = testsupport::RunInChild([&] { return ChownFailsChild(cfg, node, PSK()); });
  if (code >= 90) GTEST_SKIP() << "no user namespace here (" << code << ")";
  EXPECT_EQ(code, 0);
  // Unlike a failed write, a failed chown leaves the complete key file in place, still owned by
  // root.
  EXPECT_EQ(ReadAll(PSK()), KeyLine());
  EXPECT_EQ(OwnerOf(PSK()).uid, 0);
}

}  // namespace
