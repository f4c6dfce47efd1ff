#pragma once
// Environment, umask and stand-in programs for the tests of the device program configuration
// and the screen identity.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"
#include "support/local_fs.h"
#include "support/log_capture.h"

namespace testsupport {

// Sets the umask, so that created files get known modes, and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t value = 022);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// Sets an environment variable (or removes it for nullopt) and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of stand-in programs put first on PATH for the guard's lifetime.
class FakeBin {
 public:
  FakeBin();
  // Writes an executable bash script with this body.
  void Script(const std::string& name, const std::string& body);
  void Link(const std::string& name, const std::string& target);
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_env_;
};

// Whether any record's message or attribute value holds text.
bool AnyRecordContains(const testsupport::LogCapture& cap, std::string_view text);

// Owner of a path (following links); {-1, -1} when it cannot be examined.
struct Owner {
  int64_t uid = -1;
  int64_t gid = -1;
};
Owner OwnerOf(const std::string& path);
int64_t MtimeNanosOf(const std::string& path);

}  // namespace testsupport
