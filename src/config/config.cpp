#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "config/ini.h"

namespace agent {

namespace {

using common::ReadAll;
using common::ScopedFd;

common::Result<std::string> ReadWhole(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::ErrnoError("open " + path, errno);
  std::string data;
  if (const int e = ReadAll(fd.get(), data)) return common::ErrnoError("read " + path, e);
  return data;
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
