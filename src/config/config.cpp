#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fs.h"
#include "config/constants.h"
#include "config/ini.h"

namespace agent {

namespace {

using common::ScopedFd;

// What a path that is not a regular file is, for its refusal.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

common::Error NotRegular(const std::string& path, mode_t mode) {
  // A directory keeps the reader's own words, as before.
  if (S_ISDIR(mode)) return common::ErrnoError("read " + path, EISDIR);
  return common::Error(path + " is " + KindOf(mode) + ", not a regular file");
}

common::Error TooLarge(const std::string& path) {
  return common::Error(path + " is over " + std::to_string(kConfigFileMaxBytes) +
                       " bytes: too large for a configuration file");
}

// The file's bytes, from a regular file of at most kConfigFileMaxBytes only. It is examined
// before it is opened: opening a FIFO waits for a writer, and opening some devices acts by
// itself. O_NONBLOCK covers whatever takes the file's place in between, and the read stops at
// the cap whatever the size said.
common::Result<std::string> ReadWhole(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  if (static_cast<uintmax_t>(st.st_size) > kConfigFileMaxBytes) return TooLarge(path);
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return common::ErrnoError("open " + path, errno);
  if (::fstat(fd.get(), &st) != 0) return common::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::ErrnoError("read " + path, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kConfigFileMaxBytes) return TooLarge(path);
  }
}

void SetText(const ini::Section& s, std::string_view key, std::string& field) {
  const auto v = s.Get(key);
  if (v && !v->empty()) field = *v;
}

void SetInt(const ini::Section& s, std::string_view key, int64_t& field) {
  const auto v = s.Get(key);
  if (!v) return;
  if (const auto n = ini::ParseInt(*v)) field = *n;
}

}  // namespace

common::Error ConfigPathCheck(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::ErrnoError("stat " + path, errno);
  return {};
}

void ConfigOverlay(const ini::File& file, ConfigAgent& cfg) {
  if (const auto* s = file.Find("api")) {
    SetText(*s, "api", cfg.API.API);
    SetText(*s, "media", cfg.API.Media);
    SetInt(*s, "version", cfg.API.Version);
    SetText(*s, "ca", cfg.API.CA);
  }
  if (const auto* s = file.Find("global")) {
    SetText(*s, "type", cfg.Global.Type);
    SetText(*s, "geotype", cfg.Global.GeoType);
    SetText(*s, "loglevel", cfg.Global.LogLevel);
  }
  if (const auto* s = file.Find("paths")) {
    SetText(*s, "settings", cfg.Paths.Settings);
    SetText(*s, "data", cfg.Paths.Data);
    SetText(*s, "tmp", cfg.Paths.Tmp);
    SetText(*s, "wg", cfg.Paths.WG);
    SetText(*s, "stunnel", cfg.Paths.Stunnel);
  }
  if (const auto* s = file.Find("service")) {
    SetText(*s, "wireguard", cfg.Service.WG);
    SetText(*s, "stunnel", cfg.Service.Stunnel);
    SetText(*s, "udp2tcp", cfg.Service.Udp2Tcp);
  }
}

// Mapping has no failure of its own: every text is taken as it is and an integer that does not
// parse is skipped, so only examining, reading and parsing can fail here.
ConfigError ReadConfig(const std::string& path, ConfigAgent& cfg) {
  if (auto err = ConfigPathCheck(path)) return {ConfigFailure::Examine, err};
  const auto text = ReadWhole(path);
  if (!text.ok()) return {ConfigFailure::Read, text.err()};
  const auto file = ini::Parse(text.value());
  if (!file.ok()) return {ConfigFailure::Read, file.err()};
  ConfigOverlay(file.value(), cfg);
  return {};
}

}  // namespace agent
