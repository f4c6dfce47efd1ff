/*
 * Tests that the player's config file is rendered from the node record, written to its directory,
 * and followed by a service restart when its content changed. Each test points the constants at a
 * temporary directory and at a test service manager, or at a socket that does not exist, then
 * calls PlayerConfigFill. The results are read from the file, the captured log and the manager's
 * list of restarted units. The manager's address must be set in the constants before the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/constants.h"
#include "device/player.h"
#include "device/templates.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"
#include "support/supervision_service_manager.h"

namespace {

using supervision_test::ManagerOptions;
using supervision_test::TestServiceManager;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

// Keeps the messages that begin with "vistrel: ", so the tests do not depend on records from the
// shared file code. Calling rfind with position 0 looks for a match at the start only.
std::vector<std::string> PlayerMessages(const testsupport::LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.Records())
    if (r.msg.rfind("vistrel: ", 0) == 0) out.push_back(r.msg);
  return out;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These record fields are set so that the template has values to render; one test changes the
    // version to force a new file.
    node.Type = "kiosk";
    node.Screen.Api = "https://media.example.net";
    node.Screen.Version = 3;
    // Never the device's own directory: a missing parent shows the directories are made.
    fixed.player_dir = dir / "etc/vistrel";
    cfg.Paths.Data = dir.path();
    fixed.service_manager_timeout = supervision_test::kAnswerLimit;
  }
  // Built from player_dir at each call, so it follows a later change of the constants.
  std::string File() const { return fixed.player_dir + "/vistrel.ini"; }
  // Has to run before PlayerConfigFill, which gets the address through the constants. The empty
  // error string shows that the manager started.
  void UseManager(const TestServiceManager& sm) {
    ASSERT_EQ(sm.error(), "");
    fixed.service_manager_address = sm.Address();
  }
  // Renders the same template from the same record, so the tests compare the file with the
  // template's result and do not fix its wording. Failures come back as marker text, which then
  // shows up in the comparison.
  std::string Rendering() const {
    auto tpl = agent::GetTemplate("vistrel");
    if (!tpl.ok() || !tpl.value()) return "<no template>";
    auto r = tpl.value()->Render(node);
    return r.ok() ? r.value() : "<error: " + r.err().message() + ">";
  }
  testsupport::UmaskGuard umask_guard;
  TempDir dir;
  agent::ConfigAgent cfg;
  agent::Constants fixed;
  model::Node node;
};

TEST_F(PlayerTest, FirstCallMakesDirectoryAndFileAndRestarts) {
  TestServiceManager sm(ManagerOptions({"ssh.service", "vistrel.service"}));
  UseManager(sm);
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node));
  EXPECT_EQ(PlayerMessages(cap),
            (std::vector<std::string>{"vistrel: Config updated", "vistrel: Service restarted"}));
  // The entry holds the unit with its ".service" ending and the mode of the restart job.
  EXPECT_EQ(sm.RestartedUnits(), std::vector<std::string>{"vistrel.service replace"});
  EXPECT_EQ(ModeOf(dir / "etc"), 0755);
  EXPECT_EQ(ModeOf(fixed.player_dir), 0755);
  EXPECT_EQ(ReadAll(File()), Rendering());
  EXPECT_EQ(ModeOf(File()), 0644);
  // The .tmp file stays beside the config, with the same content.
  EXPECT_EQ(ReadAll(File() + ".tmp"), Rendering());
}

TEST_F(PlayerTest, RestartsOnlyWhenTheFileChanges) {
  TestServiceManager sm(ManagerOptions({"vistrel.service"}));
  UseManager(sm);
  ASSERT_FALSE(agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node));
  testsupport::LogCapture cap;
  ASSERT_FALSE(agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node));
  EXPECT_EQ(PlayerMessages(cap), std::vector<std::string>{"vistrel: Config up to date"});
  // Still the one restart from the first call; the second found the file unchanged.
  EXPECT_EQ(sm.RestartedUnits().size(), 1u);

  // Version 3 becomes 4, so the rendering differs. Of the next two calls only the first restarts
  // the service, taking the count from 1 to 2.
  node.Screen.Version = 4;
  cap.Clear();
  ASSERT_FALSE(agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node));
  ASSERT_FALSE(agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node));
  EXPECT_EQ(PlayerMessages(cap),
            (std::vector<std::string>{"vistrel: Config updated", "vistrel: Service restarted",
                                      "vistrel: Config up to date"}));
  EXPECT_EQ(sm.RestartedUnits().size(), 2u);
  EXPECT_NE(ReadAll(File()).find("version = 4\n"), std::string::npos);
}

TEST_F(PlayerTest, ServiceNotLoadedIsReportedOnceAndNotRetried) {
  // The manager knows another unit only, so the restart is refused.
  TestServiceManager sm(ManagerOptions({"ssh.service"}));
  UseManager(sm);
  testsupport::LogCapture cap;
  auto err = agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node);
  EXPECT_EQ(err.message(), "Service not found: vistrel");
  EXPECT_EQ(PlayerMessages(cap),
            (std::vector<std::string>{"vistrel: Config updated", "vistrel: Service restarting failed"}));
  auto rec = cap.Find("vistrel: Service restarting failed");
  EXPECT_EQ(rec->level, agent::log::Level::Error);
  EXPECT_EQ(rec->Get("error"), "Service not found: vistrel");
  // The new file is in place although the restart failed. That is why the next call finds nothing
  // to change and does not try the restart again.
  EXPECT_EQ(ReadAll(File()), Rendering());

  cap.Clear();
  ASSERT_FALSE(agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node));
  EXPECT_EQ(PlayerMessages(cap), std::vector<std::string>{"vistrel: Config up to date"});
  EXPECT_TRUE(sm.RestartedUnits().empty());
}

TEST_F(PlayerTest, NoServiceManagerListening) {
  // No socket exists at this path, so the connection itself fails.
  fixed.service_manager_address = "unix:path=" + (dir / "no-socket");
  testsupport::LogCapture cap;
  auto err = agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node);
  ASSERT_TRUE(err);
  auto rec = cap.Find("vistrel: Service restarting failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("error"), err.message());
  EXPECT_FALSE(cap.Find("vistrel: Service restarted"));
}

TEST_F(PlayerTest, DirectoryBlockedByAFile) {
  testsupport::WriteAll(dir / "etc", "not a directory");
  testsupport::LogCapture cap;
  auto err = agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node);
  ASSERT_TRUE(err);
  // The error names "etc", the part of the path that blocks, and not the full player directory.
  EXPECT_EQ(err.message(), "mkdir " + (dir / "etc") + ": Not a directory");
  // This failure is only returned; it leaves no record.
  EXPECT_TRUE(cap.Records().empty());
}

TEST_F(PlayerTest, ExistingDirectoryAcceptedUnchanged) {
  // Modes other than 0755 are chosen, so that a change to the player directory's mode would be
  // seen.
  ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fixed.player_dir.c_str(), 0750), 0);
  fixed.service_manager_address = "unix:path=" + (dir / "no-socket");
  // The restart fails with no service manager there; only the directory and file matter here.
  (void)agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node);
  EXPECT_EQ(ModeOf(fixed.player_dir), 0750);
  EXPECT_EQ(ReadAll(File()), Rendering());
}

TEST_F(PlayerTest, UpdateFailureAddsNoRecordOfItsOwn) {
  ASSERT_EQ(::mkdir((dir / "etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(fixed.player_dir.c_str(), 0755), 0);
  // A directory under the temporary file's name keeps that file from being created.
  ASSERT_EQ(::mkdir((File() + ".tmp").c_str(), 0755), 0);
  testsupport::LogCapture cap;
  auto err = agent::PlayerConfigFill(testsupport::FilesOf(cfg, fixed), fixed, node);
  ASSERT_TRUE(err);
  // The one record comes without the "vistrel: " prefix: the failure is logged once and not
  // repeated for the player.
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Can't create file"});
}

}  // namespace
