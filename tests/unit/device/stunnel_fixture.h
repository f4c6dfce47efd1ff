#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "config/config.h"
#include "device/stunnel.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/log_capture.h"

namespace stunneltest {

using testsupport::ModeOf;
using testsupport::OwnerOf;
using testsupport::ReadAll;
using testsupport::TempDir;

constexpr const char* kUUID = "0190a5e4-7c2b-7def-8a3b-0123456789ab";
// SHA-256 of "abc".
constexpr const char* kKeyOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Another node's identity, as a file from another device would carry it.
constexpr const char* kOtherUUID = "0190a5e4-7c2b-7def-8a3b-ba9876543210";

// psk.txt's line for an identity.
inline std::string LineOf(const std::string& uuid, const std::string& token) {
  return uuid + ":" + common::HexBytes(common::Sha256(token).value()) + "\n";
}

// The messages logged at INFO, in order.
inline std::vector<std::string> Infos(const testsupport::LogCapture& cap) {
  return cap.Messages(agent::log::Level::Info);
}

class StunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.UUID = kUUID;
    node.Token = "abc";
    cfg.Paths.Stunnel = dir / "stunnel";
    // The list of the agent's files goes here, never to the root directory.
    cfg.Paths.Data = dir.path();
    node.Stunnel.Config = cfg.Paths.Stunnel;
    ASSERT_EQ(::mkdir(cfg.Paths.Stunnel.c_str(), 0755), 0);
  }
  std::string PSK() const { return cfg.Paths.Stunnel + "/psk.txt"; }
  std::string KeyLine() const { return std::string(kUUID) + ":" + kKeyOfAbc + "\n"; }
  testsupport::UmaskGuard umask_guard;
  TempDir dir;
  agent::ConfigAgent cfg;
  model::Node node;
  // What the calls under test wrote to psk.txt, as the agent's records keep it for a run.
  agent::PSKWritten psk_written;
};

}  // namespace stunneltest
