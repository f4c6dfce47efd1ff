// meridane.conf holds the node's own private key whatever the node's status: a file that came
// with another node's files (a move to new hardware, an image of another device) is rendered anew.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "device/templates.h"
#include "device/wireguard.h"
#include "files/created_files.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;

// The tests need these two only to differ: one is the node's key, the other stands in a file from
// elsewhere.
constexpr const char* kOwn = "UHBnZ2xfTW5vdGFyZWFsa2V5Zm9ydGVzdGluZzAwMEg=";
constexpr const char* kOther = "b3RoZXItbm9kZS1wcml2YXRlLWtleS1mb3ItdGVzdHM=";

// Googletest builds a new fixture for each test, so every test starts with its own directory,
// configuration and node. The cases inside one table share them.
class WGConfigKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Paths.WG = dir / "wg";
    cfg.Paths.Data = dir.path();
    // A fatal failure in SetUp skips the test body, so no test runs without the directory that
    // holds the configuration file.
    ASSERT_EQ(::mkdir(cfg.Paths.WG.c_str(), 0700), 0);
    node.WG.Local.PrivateKey = kOwn;
    node.WG.Local.Address = "10.100.0.2/32";
    node.WG.Subnet = "10.100.0.0/24";
    node.WG.Server.Endpoint = "192.0.2.1:51820";
    node.WG.Server.PublicKey = "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRoZS10ZXN0cw0=";
  }
  std::string Conf() const { return cfg.Paths.WG + "/meridane.conf"; }
  // Expected content comes from the same "wgconf" template, so the comparisons follow edits to the
  // template and do not check its wording. A failed rendering turns into "<error>".
  std::string Rendering(const model::Node& n) const {
    auto tpl = agent::GetTemplate("wgconf");
    auto r = tpl.value()->Render(n);
    return r.ok() ? r.value() : "<error>";
  }
  std::vector<std::string> Infos(const testsupport::LogCapture& cap) const {
    return cap.Messages(agent::log::Level::Info);
  }
  // Members are constructed in this order and destroyed in reverse, so the guard exists before the
  // temporary directory is made and outlasts it.
  testsupport::UmaskGuard umask_guard;
  TempDir dir;
  agent::ConfigAgent cfg;
  model::Node node;
};

// The key in the file decides, and the create flag matters only when there is no file: missing
// with false stays missing, while another node's file is replaced even with false. A file holding
// two keys is replaced if either differs. One that already has the right key is left byte for byte
// and logs nothing at Info level.
TEST_F(WGConfigKeyTest, AFileWithAnotherKeyIsRenderedAnewAtAnyStatus) {
  model::Node other = node;
  other.WG.Local.PrivateKey = kOther;
  const std::string mine = Rendering(node);
  struct Case {
    const char* name;
    std::string before;  // "<none>", "<link>", or the content
    bool create;
    std::string after;  // "<none>" or the content
    std::vector<std::string> infos;
    std::string was;
  };
  const Case cases[] = {
      {"missing, no tunnel yet", "<none>", false, "<none>", {}, ""},
      {"missing, tunnel", "<none>", true, mine, {"wireguard: Config updated"}, ""},
      {"another node's", Rendering(other), false, mine, {"wireguard: Config rewritten"}, "another key"},
      {"another node's, tunnel",
       Rendering(other),
       true,
       mine,
       {"wireguard: Config rewritten"},
       "another key"},
      {"no key in it",
       "[Interface]\nAddress = 10.100.0.2/32\n",
       true,
       mine,
       {"wireguard: Config rewritten"},
       "no key"},
      {"one of two keys another",
       mine + "[Interface]\nPrivateKey = " + kOther + "\n",
       false,
       mine,
       {"wireguard: Config rewritten"},
       "another key"},
      {"a link", "<link>", false, mine, {"wireguard: Config rewritten"}, "unreadable"},
      {"the node's own", mine, true, mine, {}, ""},
      // wg-quick reads the key without regard to case or spaces: the operator's own form stays.
      {"the node's own, written by hand",
       std::string("[Interface]\n privatekey=") + kOwn + " \n",
       true,
       std::string("[Interface]\n privatekey=") + kOwn + " \n",
       {},
       ""},
  };
  for (const auto& c : cases) {
    // The cases share one path, so leftovers of the previous case are removed first; symlink()
    // would fail on an existing name.
    SCOPED_TRACE(c.name);
    ::unlink(Conf().c_str());
    ::unlink((Conf() + ".tmp").c_str());
    // Target for the link case. Its text is checked again at the end, which proves that the link
    // was replaced and not written through.
    testsupport::WriteAll(dir / "elsewhere", "not the agent's\n");
    if (c.before == "<link>") {
      ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), Conf().c_str()), 0);
    } else if (c.before != "<none>") {
      testsupport::WriteAll(Conf(), c.before, 0600);
    }
    // Created after the files are prepared and anew in each case, so the expected messages are
    // those of this one call.
    testsupport::LogCapture cap;
    EXPECT_FALSE(agent::WGKeepConfigKey(testsupport::FilesOf(cfg), node, c.create));
    EXPECT_EQ(ReadAll(Conf()), c.after == "<none>" ? "<missing>" : c.after);
    EXPECT_EQ(Infos(cap), c.infos);
    // The reason is set in just those cases that expect a rewrite, so it also selects the checks
    // on the log record, the file mode and the list of created files.
    if (!c.was.empty()) {
      EXPECT_EQ(cap.Find("wireguard: Config rewritten")->Get("was"), c.was);
      EXPECT_EQ(cap.Find("wireguard: Config rewritten")->Get("file"), Conf());
      EXPECT_EQ(testsupport::ModeOf(Conf()), 0600);
      auto listed = agent::CreatedFiles(cfg.Paths.Data);
      ASSERT_TRUE(listed.ok());
      // The data directory lasts through all cases, so after several rewrites this also shows that
      // the path is listed once and not again each time.
      EXPECT_EQ(listed.value(), std::vector<std::string>{Conf()});
    }
    EXPECT_EQ(ReadAll(dir / "elsewhere"), "not the agent's\n");
    // Neither key may reach the log, whether it is the node's own or the one found in the replaced
    // file.
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, kOwn));
    EXPECT_FALSE(testsupport::AnyRecordContains(cap, kOther));
  }
}

// An empty key in the node leaves nothing to compare with, so even with create set the foreign
// file stays as it is and no record is logged.
TEST_F(WGConfigKeyTest, WithoutAPrivateKeyThereIsNothingToHoldItTo) {
  testsupport::WriteAll(Conf(), "[Interface]\nPrivateKey = " + std::string(kOther) + "\n", 0600);
  node.WG.Local.PrivateKey.clear();
  testsupport::LogCapture cap;
  EXPECT_FALSE(agent::WGKeepConfigKey(testsupport::FilesOf(cfg), node, true));
  EXPECT_EQ(ReadAll(Conf()), "[Interface]\nPrivateKey = " + std::string(kOther) + "\n");
  EXPECT_TRUE(cap.Records().empty());
}

}  // namespace
