// State file writes on a file system the test mounts (a private tmpfs): read-only, nearly full.
#include <gtest/gtest.h>

#include "agent/state_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace statetest;

// A read-only data directory (mounted so, since root ignores permission bits).
TEST_F(StateTest, ReadOnlyDataDirectoryKeepsOldState) {
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::MountPrivateTmpfs(cfg.Paths.Data, "size=1m")) return 10;
    node = FullNode();
    Dump();
    const std::string before = ReadAll(state);
    if (before == "<missing>") return 11;
    if (::mount(nullptr, cfg.Paths.Data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 12;
    node.Status = model::BANNED;
    testsupport::LogCapture cap;
    Dump();
    if (!cap.Find("Can't dump state") || cap.Find("State dumped")) return 13;
    if (ReadAll(state) != before) return 14;
    return node.Status == model::BANNED ? 0 : 15;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StateTest, NearlyFullFileSystemKeepsOldState) {
  const int code = testsupport::RunInChild([&] {
    if (!testsupport::MountPrivateTmpfs(cfg.Paths.Data, "size=64k")) return 10;
    node = FullNode();
    Dump();
    const std::string before = ReadAll(state);
    if (before == "<missing>") return 11;
    // Fill the file system, then give back one page: room for a small file, not a big one.
    const std::string filler = dir / "data/filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string chunk(1024, 'f');
      for (int i = 0; i < 128 && out.write(chunk.data(), chunk.size()); ++i) {
      }
    }
    struct stat st {};
    if (::stat(filler.c_str(), &st) != 0 || st.st_size < 4096) return 12;
    if (::truncate(filler.c_str(), st.st_size - 4096) != 0) return 13;
    node.Stunnel.Config = std::string(32 * 1024, 'c');
    testsupport::LogCapture cap;
    Dump();
    if (!cap.Find("Can't dump state") || cap.Find("State dumped")) return 14;
    if (ReadAll(state) != before) return 15;
    if (ReadAll(temp) != "<missing>") return 16;
    model::Node loaded;
    if (model::DecodeNode(ReadAll(state), loaded)) return 17;
    return loaded.Status == model::ACTIVATED ? 0 : 18;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
