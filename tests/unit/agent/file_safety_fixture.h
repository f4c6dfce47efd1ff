/*
 * Gives the file safety tests a node whose directories all lie under one temporary directory, with
 * helpers to look at the files. SetUp fills the paths and makes the directories, NodeFor builds
 * numbered records, and Start replays start-up on whatever a test has left on disk.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "agent/startup.h"
#include "agent/state.h"
#include "common/fs.h"
#include "config/config.h"
#include "config/constants.h"
#include "device/identity.h"
#include "device/player.h"
#include "device/stunnel.h"
#include "device/templates.h"
#include "device/wireguard.h"
#include "log/log.h"
#include "support/devfiles_env.h"
#include "support/node_files_env.h"
#include "system/files.h"

namespace filesafetytest {

using testsupport::ListDir;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

// Uses lstat, so a link to a regular file gives false, as does a missing path.
inline bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class NodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Paths.Data = dir / "data";
    cfg.Paths.Settings = dir / "settings";
    cfg.Paths.WG = dir / "wg";
    cfg.Paths.Stunnel = dir / "stunnel";
    fixed.player_dir = dir / "vistrel";
    fixed.player_service = "no-such-player";
    // Never the host's service manager: nothing listens here.
    fixed.service_manager_address = "unix:path=" + dir / "no-bus";
    fixed.service_manager_timeout = std::chrono::milliseconds(2000);
    for (const auto& d : {"data", "settings", "wg", "stunnel", "vistrel"}) ::mkdir((dir / d).c_str(), 0755);
    node = NodeFor(0);
  }
  // The same number gives the same record, so a test can read the number back from a rendered file
  // and rebuild the text it should hold. Lengths change with it: record 1 has 1919 bytes of Hosts
  // and 2729 of Connect. The number must not be negative, or the cast of the remainder gives a
  // huge length.
  static model::Node NodeFor(int64_t i) {
    model::Node n;
    n.UUID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    n.Token = "AbCdEfGhIjKlMnOpQrStUvWxY";
    n.WG.Local.Address = "10.100." + std::to_string(i) + "/32";
    n.WG.Local.PrivateKey = "UHIeN2lwPX8utITnXTRga7D9Qg9eeEFheIzaScXxOIr=";
    n.WG.Subnet = "10.100.0.0/16";
    n.WG.Hosts = std::string(static_cast<size_t>((i * 7919) % 3000), 'h');
    n.Stunnel.Accept = "127.0.0.1:" + std::to_string(i);
    n.Stunnel.Connect = std::string(static_cast<size_t>((i * 104729) % 3000), 'c');
    n.Stunnel.Config = "/etc/stunnel";
    n.Screen.Version = i;
    n.Screen.Api = std::string(static_cast<size_t>((i * 31) % 2000), 'a');
    return n;
  }
  // Start-up as the agent's preparation runs it, without the signal task.
  void Start() {
    // Forgets the record in memory, so what a test sees afterwards was loaded from files or made
    // anew. The state file is read first because its UUID must be in `node` when an unreadable
    // uuid file is written again.
    node = model::Node{};
    agent::StateLoad(testsupport::FilesOf(cfg), node);
    if (common::Error not_loaded = agent::UUIDLoad(testsupport::FilesOf(cfg), node))
      (void)agent::UUIDSet(testsupport::FilesOf(cfg), node);
    // A second attempt after a failed first, as start-up makes it.
    if (common::Error first_attempt = agent::TokenSet(testsupport::FilesOf(cfg), node))
      (void)agent::TokenSet(testsupport::FilesOf(cfg), node);
    agent::Programs programs;
    (void)agent::WGKeysLoadOrGenerate(testsupport::FilesOf(cfg, fixed), fixed, node, programs);
  }
  // Declared first and so destroyed last, after the temporary directory and the other members.
  testsupport::UmaskGuard umask_guard;
  agent::ConfigAgent cfg;
  agent::Constants fixed;
  model::Node node;
  agent::PSKWritten psk_written;
  TempDir dir;
};

}  // namespace filesafetytest
