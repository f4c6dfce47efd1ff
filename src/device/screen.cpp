#include "device/screen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/fs.h"
#include "config/config.h"
#include "log/log.h"
#include "system/command.h"
#include "system/files.h"
#include "system/manifest.h"
#include "system/programs.h"

namespace agent {
namespace {

std::string ImagePath(const ConfigAgent& cfg) { return JoinPath(cfg.Paths.Data, "uuid.png"); }

// Reads one or more ASCII digits at pos as a decimal number; false when there are none or the
// value does not fit.
bool ReadNumber(std::string_view s, size_t& pos, int64_t& out) {
  const size_t start = pos;
  int64_t v = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    const int d = s[pos] - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return pos > start;
}

// The leftmost match of `mode "(\d+)x(\d+)"` in the line.
bool FindMode(std::string_view line, model::Resolution& r) {
  static constexpr std::string_view kHead = "mode \"";
  for (size_t at = line.find(kHead); at != std::string_view::npos; at = line.find(kHead, at + 1)) {
    size_t pos = at + kHead.size();
    if (!ReadNumber(line, pos, r.Width) || pos >= line.size() || line[pos++] != 'x') continue;
    if (!ReadNumber(line, pos, r.Height) || pos >= line.size() || line[pos] != '"') continue;
    return true;
  }
  return false;
}

// A file that starts like a PNG; an empty or cut-off one (a full disk) is made again.
bool LooksLikePNG(const std::string& path) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  common::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[8];
  return ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kSignature, sizeof head) == 0;
}

// Scratch directories are named this, then six letters or digits (mkdtemp).
constexpr std::string_view kScratchPrefix = ".uuid.png.";
constexpr size_t kScratchSuffixLength = 6;

// A fresh directory beside the image, its own and owner-only: convert writes into it by name,
// so no link planted in the data directory can steer the write.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& data_dir) {
    std::string tmpl = data_dir + "/" + std::string(kScratchPrefix) + std::string(kScratchSuffixLength, 'X');
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    if (path.empty()) return;
    (void)::unlink((path + "/uuid.png").c_str());  // gone after a rename
    (void)::rmdir(path.c_str());
  }
};

bool IsScratchName(std::string_view name) {
  if (name.size() != kScratchPrefix.size() + kScratchSuffixLength ||
      name.substr(0, kScratchPrefix.size()) != kScratchPrefix)
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(kScratchPrefix.size()), name.end(),
      [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Empties one scratch directory (its files only, nothing is followed) and removes it; whatever
// else is in it keeps it.
void RemoveScratch(int data_fd, const char* name) {
  const int fd = ::openat(data_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirClose> d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return;
  }
  while (const struct dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      (void)::unlinkat(fd, e->d_name, 0);  // a directory inside stays, and so does this one
  }
  d.reset();
  (void)::unlinkat(data_fd, name, AT_REMOVEDIR);
}

// A kill while convert runs leaves its scratch directory behind. Only generation makes them, and
// only start-up runs it, before the loop: the next start, with the same status, clears them here.
void RemoveScratchLeftovers(const std::string& data_dir) {
  std::unique_ptr<DIR, DirClose> d(::opendir(data_dir.c_str()));
  if (!d) return;
  while (const struct dirent* e = ::readdir(d.get())) {
    if (IsScratchName(e->d_name)) RemoveScratch(::dirfd(d.get()), e->d_name);
  }
}

// Puts the rendered image in place in one step, on disk before the name changes.
common::Error InstallImage(const std::string& made, const std::string& image) {
  common::ScopedFd fd(::open(made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return common::ErrnoError("open " + made, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError("stat " + made, errno);
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return common::Error("convert made no image in " + made);
  if (::fchmod(fd.get(), 0644) != 0) return common::ErrnoError("chmod " + made, errno);
  if (::fsync(fd.get()) != 0) return common::ErrnoError("sync " + made, errno);
  if (::rename(made.c_str(), image.c_str()) != 0) return common::ErrnoError("rename " + made, errno);
  return common::SyncDirectory(common::DirName(image));
}

}  // namespace

common::Result<model::Resolution> ResolutionFromOutput(std::string_view out) {
  for (size_t start = 0; start <= out.size();) {
    const size_t nl = std::min(out.find('\n', start), out.size());
    model::Resolution r;
    if (FindMode(out.substr(start, nl - start), r)) return r;
    start = nl + 1;
  }
  return common::Error("Resolution not found in output string");
}

common::Result<model::Resolution> ScreenResolutionGet(const Constants& fixed, Programs& programs) {
  auto run = programs.Run("fbset -s", {"fbset", fixed.fbset_timeout, fixed.command_max_output});
  if (run.err) {
    if (!run.err.stopped()) log::Error("Screen resolution getting failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  return ResolutionFromOutput(run.output);
}

common::Error IDGenerate(const ConfigAgent& cfg, const Constants& fixed, const model::Node& node,
                         Programs& programs) {
  auto res = ScreenResolutionGet(fixed, programs);
  if (!res.ok()) return res.err();
  const std::string size = std::to_string(res.value().Width) + "x" + std::to_string(res.value().Height);
  NoteMade(cfg.Paths.Data, ImagePath(cfg));
  ScratchDir scratch(cfg.Paths.Data);
  if (scratch.path.empty()) {
    common::Error err = common::ErrnoError("mkdtemp " + cfg.Paths.Data, errno);
    log::Error("Image generation failed", {{"error", err}});
    return err;
  }
  const std::string made = scratch.path + "/uuid.png";
  // The UUID and the data directory reach the shell quoted: convert gets exactly its arguments
  // whatever they hold.
  const std::string line = "convert -gravity center -background black -fill green -size " + size + " " +
                           ShellQuote("caption:" + node.UUID) + " " + ShellQuote(made);
  // Cut short, convert is gone before this returns, and the scratch directory goes with it.
  auto run = programs.Run(line, {"convert", fixed.convert_timeout, fixed.command_max_output});
  if (run.err) {
    if (!run.err.stopped()) log::Error("Image generation failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  if (auto err = InstallImage(made, ImagePath(cfg))) {
    log::Error("Image generation failed", {{"error", err}});
    return err;
  }
  return common::Error();
}

common::Error IDShow(const ConfigAgent& cfg, const Constants& fixed, const model::Node& node,
                     Programs& programs) {
  RemoveScratchLeftovers(cfg.Paths.Data);
  auto exists = IDExists(cfg);
  if (exists.err()) return exists.err();
  if (!exists.value()) {
    if (auto err = IDGenerate(cfg, fixed, node, programs)) return err;
  }
  auto run = programs.Run("fbi --noverbose -T 1 " + ShellQuote(ImagePath(cfg)),
                          {"fbi", fixed.fbi_timeout, fixed.command_max_output});
  if (run.err) {
    if (!run.err.stopped()) log::Error("Image showing failed", {log::Bytes("error", run.output)});
    return run.err;
  }
  return common::Error();
}

common::Result<bool> IDExists(const ConfigAgent& cfg) {
  auto res = CheckFileExist(ImagePath(cfg));
  if (res.ok() && res.value()) return LooksLikePNG(ImagePath(cfg));
  return res;
}

}  // namespace agent
