/*
 * Guards that change process-wide state for a test, and small checks on files and captured log
 * records. Each guard saves the old value on construction and restores it on destruction, so
 * guards on the same setting must end in reverse order. FakeBin uses ScopedEnv for its change to
 * PATH.
 */
#include "support/devfiles_env.h"
#include "support/log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

UmaskGuard::UmaskGuard(mode_t value) : old_(::umask(value)) {}

UmaskGuard::~UmaskGuard() { ::umask(old_); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakeBin::FakeBin() {
  const char* old = std::getenv("PATH");
  // path_env_ is declared after dir_ and so destroyed first: PATH is restored before the directory
  // object goes.
  path_env_.emplace("PATH", dir_.path() + ":" + (old ? old : "/usr/bin:/bin"));
}

void FakeBin::Script(const std::string& name, const std::string& body) {
  WriteAll(dir_ / name, "#!/bin/bash\n" + body + "\n", 0755);
  // A mode given at creation is cut by the umask (077 turns 0755 into 0700); chmod is not.
  if (::chmod((dir_ / name).c_str(), 0755) != 0) throw std::runtime_error("chmod " + name);
}

void FakeBin::Link(const std::string& name, const std::string& target) {
  // symlink does not replace an existing name, so a repeated name throws.
  if (::symlink(target.c_str(), (dir_ / name).c_str()) != 0) throw std::runtime_error("symlink " + name);
}

bool AnyRecordContains(const testsupport::LogCapture& cap, std::string_view text) {
  for (const auto& rec : cap.Records()) {
    if (rec.msg.find(text) != std::string::npos) return true;
    for (const auto& a : rec.attrs) {
      if (a.text.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid)};
}

int64_t MtimeNanosOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace testsupport
