/*
 * Checks how filling stunnel's key file fails when its directory is absent, when psk.txt is a
 * looping link and when a directory stands in its place. Each test captures the log around one
 * call and checks the records left beside the returned error.
 */
#include "device/stunnel_fixture.h"
#include "support/log_capture.h"
#include "support/node_files_env.h"

namespace {

using namespace stunneltest;

TEST_F(StunnelTest, MissingDirectoryAttemptsNoKey) {
  cfg.Paths.Stunnel = dir / "absent";
  testsupport::LogCapture cap;
  auto err = agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written);
  ASSERT_TRUE(err);
  // The exact list also shows that no PSK record follows once the config has failed.
  EXPECT_EQ(cap.Messages(),
            (std::vector<std::string>{"Can't create file", "stunnel: Config filling failed"}));
  EXPECT_EQ(cap.Find("stunnel: Config filling failed")->Get("error"), err.message());
}

TEST_F(StunnelTest, UncheckableKeyFile) {
  ASSERT_EQ(::symlink("psk.txt", PSK().c_str()), 0);  // a loop: stat fails with ELOOP
  testsupport::LogCapture cap;
  auto err = agent::StunnelSetup(testsupport::FilesOf(cfg), node, psk_written);
  ASSERT_TRUE(err);
  auto rec = cap.Find("stunnel: PSK error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("path"), PSK());
  EXPECT_EQ(rec->Get("error"), err.message());
}

TEST_F(StunnelTest, UnopenableKeyFile) {
  // Unlike the loop above, a directory passes a stat, so the failure comes only at the open.
  ASSERT_EQ(::mkdir(PSK().c_str(), 0755), 0);
  testsupport::LogCapture cap;
  auto err = agent::StunnelFillPSK(testsupport::FilesOf(cfg), node, psk_written);
  ASSERT_TRUE(err);
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"stunnel: File openning failed"});
  EXPECT_EQ(cap.Find("stunnel: File openning failed")->Get("file"), PSK());
}

}  // namespace
