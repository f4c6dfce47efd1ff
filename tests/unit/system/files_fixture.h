/*
 * Gives each file test its own temporary directory; settings is built from dir, so it must stay
 * declared after it, and starts out absent.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.h"
#include "support/local_fs.h"
#include "system/files.h"

namespace filestest {

using testsupport::InodeOf;
using testsupport::ModeOf;
using testsupport::ReadAll;
using testsupport::TempDir;

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string settings = dir / "settings";
};

}  // namespace filestest
