// psk.txt holds the line of the node's own identity whatever the node's status, as root gives
// it to the stunnel4 account: a file that came with another node's files (a move to new
// hardware, an image of another device) is written anew, and a missing one is made only once
// the node has a tunnel.
#include <gtest/gtest.h>

#include "agent/network.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "device/stunnel_fixture.h"
#include "device/templates.h"
#include "files/created_files.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace stunneltest;

// Two different private keys, so the WireGuard configuration rendered for the node differs from
// the one rendered for another node. BothTunnelFilesByStatus tells the two files apart by that
// difference alone.
constexpr const char* kOwnPriv = "UHBnZ2xfTW5vdGFyZWFsa2V5Zm9ydGVzdGluZzAwMEg=";
constexpr const char* kOtherPriv = "b3RoZXItbm9kZS1wcml2YXRlLWtleS1mb3ItdGVzdHM=";

// Each row sets up one starting file, calls StunnelKeepPSK once, and then checks content, log,
// owner, mode, inode and the list of created files.
TEST_F(StunnelTest, TheKeyFileFollowsTheIdentityAtAnyStatus) {
  const struct passwd* pw = ::getpwnam("stunnel4");
  ASSERT_NE(pw, nullptr) << "the stunnel4 package makes this account";
  const uid_t uid = pw->pw_uid;
  struct Case {
    const char* name;
    std::string before;  // "<none>", "<link>" or the content
    mode_t mode;
    // Passed on as the last argument. It decides only whether a missing file is made: the two
    // "another node's" rows differ in nothing else and end the same.
    bool create;
    std::string after;  // "<none>" or the content
    // Compared as a whole list, so an extra message fails the row as surely as a missing one.
    std::vector<std::string> infos;
    // The reason expected in the "was" field of the rewrite record; empty where no rewrite is
    // expected.
    std::string was;
  };
  const Case cases[] = {
      {"missing, no tunnel yet", "<none>", 0600, false, "<none>", {}, ""},
      {"missing, tunnel", "<none>", 0600, true, KeyLine(), {"stunnel: PSK filled"}, ""},
      {"another node's",
       LineOf(kOtherUUID, "other"),
       0600,
       false,
       KeyLine(),
       {"stunnel: PSK rewritten"},
       "another node"},
      {"another node's, tunnel",
       LineOf(kOtherUUID, "other"),
       0600,
       true,
       KeyLine(),
       {"stunnel: PSK rewritten"},
       "another node"},
      {"another token",
       LineOf(kUUID, "reinstalled"),
       0600,
       true,
       KeyLine(),
       {"stunnel: PSK rewritten"},
       "another key"},
      {"no key line", "garbage\n", 0600, false, KeyLine(), {"stunnel: PSK rewritten"}, "no key line"},
      {"a link", "<link>", 0600, false, KeyLine(), {"stunnel: PSK rewritten"}, "unreadable"},
      {"the node's own", KeyLine(), 0600, true, KeyLine(), {}, ""},
      {"the node's own, readable by others", KeyLine(), 0644, false, KeyLine(), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(PSK().c_str());
    ::unlink((dir / "created-files").c_str());
    // The link's target holds a foreign line, so a write that went through the link would show
    // here. The end of the row checks that it is unchanged.
    testsupport::WriteAll(dir / "elsewhere", LineOf(kOtherUUID, "other"));
    if (c.before == "<link>") {
      ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), PSK().c_str()), 0);
    } else if (c.before != "<none>") {
      // The file starts out as stunnel4's, so in the rows with the node's own line only the mode
      // can call for a change.
      testsupport::WriteAll(PSK(), c.before, c.mode);
      ASSERT_EQ(::chown(PSK().c_str(), uid, pw->pw_gid), 0);
    }
    const bool untouched = c.before == c.after && c.mode == 0600;
    const ino_t ino = untouched ? testsupport::InodeOf(PSK()) : 0;
    testsupport::LogCapture cap;
    EXPECT_FALSE(agent::StunnelKeepPSK(testsupport::FilesOf(cfg), node, psk_written, c.create));
    EXPECT_EQ(ReadAll(PSK()), c.after == "<none>" ? "<missing>" : c.after);
    EXPECT_EQ(Infos(cap), c.infos);
    if (!c.was.empty()) {
      EXPECT_EQ(cap.Find("stunnel: PSK rewritten")->Get("was"), c.was);
      EXPECT_EQ(cap.Find("stunnel: PSK rewritten")->Get("file"), PSK());
    }
    // lstat looks at the path itself, so a link left in place would fail S_ISREG even if it led to
    // a good file.
    if (c.after != "<none>") {
      struct stat st {};
      ASSERT_EQ(::lstat(PSK().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ModeOf(PSK()), 0600);
      EXPECT_EQ(OwnerOf(PSK()).uid, uid);
    }
    if (untouched) {
      EXPECT_EQ(testsupport::InodeOf(PSK()), ino);
    }
    // The list was deleted at the start of the row, so it names just what this call recorded. The
    // 0644 row expects the key file in it although nothing is logged at INFO.
    auto listed = agent::CreatedFiles(dir.path());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.value(), untouched || c.after == "<none>" ? std::vector<std::string>{}
                                                               : std::vector<std::string>{PSK()});
    EXPECT_EQ(ReadAll(dir / "elsewhere"), LineOf(kOtherUUID, "other"));
    // The first 16 digits are enough to catch a shortened key in the log too.
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, std::string(kKeyOfAbc).substr(0, 16)));
  }
}

TEST_F(StunnelTest, WithoutAnIdentityTheKeyFileStays) {
  testsupport::WriteAll(PSK(), LineOf(kOtherUUID, "other"), 0600);
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto clear : {+[](model::Node& n) { n.UUID.clear(); }, +[](model::Node& n) { n.Token.clear(); }}) {
    model::Node partial = node;
    clear(partial);
    testsupport::LogCapture cap;
    // Creation is allowed here, so it is the missing UUID or token alone that holds the call back.
    EXPECT_FALSE(agent::StunnelKeepPSK(testsupport::FilesOf(cfg), partial, psk_written, true));
    EXPECT_EQ(ReadAll(PSK()), LineOf(kOtherUUID, "other"));
    EXPECT_TRUE(cap.Records().empty());
  }
}

// Both tunnel files, by status: made only for a node with a tunnel (APPROVED to ACTIVATED),
// fixed at every status when they name another node.
TEST_F(StunnelTest, BothTunnelFilesByStatus) {
  cfg.Paths.WG = dir / "wg";
  ASSERT_EQ(::mkdir(cfg.Paths.WG.c_str(), 0700), 0);
  const std::string conf = cfg.Paths.WG + "/meridane.conf";
  node.WG.Local.PrivateKey = kOwnPriv;
  model::Node other = node;
  other.WG.Local.PrivateKey = kOtherPriv;
  // The expected texts come from the agent's own template, so the comparison is byte for byte and
  // differs between the two only by the private key.
  const std::string mine = agent::GetTemplate("wgconf").value()->Render(node).value();
  const std::string theirs = agent::GetTemplate("wgconf").value()->Render(other).value();
  for (int64_t status : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    SCOPED_TRACE(status);
    node.Status = model::NodeStatus{status};
    const bool tunnel = status >= 3 && status <= 6;
    ::unlink(PSK().c_str());
    ::unlink(conf.c_str());
    // First pass, both files absent: status 2 must leave them absent, status 3 must make both.
    agent::TunnelFilesFollowIdentity(testsupport::FilesOf(cfg), node, psk_written);
    EXPECT_EQ(ReadAll(PSK()), tunnel ? KeyLine() : "<missing>");
    EXPECT_EQ(ReadAll(conf), tunnel ? mine : "<missing>");
    // Second pass, both files foreign: even at status 0, where the first pass made nothing, both
    // must now be rewritten for this node.
    testsupport::WriteAll(PSK(), LineOf(kOtherUUID, "other"), 0600);
    testsupport::WriteAll(conf, theirs, 0600);
    agent::TunnelFilesFollowIdentity(testsupport::FilesOf(cfg), node, psk_written);
    EXPECT_EQ(ReadAll(PSK()), KeyLine());
    EXPECT_EQ(ReadAll(conf), mine);
  }
}

}  // namespace
