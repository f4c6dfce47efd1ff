#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "system/files.h"
#include "config/ini.h"
#include "log/log.h"

namespace agent {

ConfigAgent Config;
std::string ConfigPath;

namespace {

common::Result<std::string> ReadWhole(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {"", common::ErrnoError("open " + path, errno)};
  std::string data;
  if (const int e = ReadAll(fd.get(), data)) return {"", common::ErrnoError("read " + path, e)};
  return {std::move(data), {}};
}

// The re-read runs on the signal task while the main task goes on: leave at once, without
// running destructors under its feet. Nothing is buffered; every report is a direct write.
[[noreturn]] void Fail() { std::_Exit(1); }

[[noreturn]] void ReadFailed(bool init, const common::Error& err) {
  if (init) {
    log::Plain("Fail to read " + ConfigPath + ": " + err.message());
  } else {
    log::Error("Reading config failed", {{"path", ConfigPath}, {"error", err}});
  }
  Fail();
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

common::Error ConfigPathCheck() {
  struct stat st{};
  if (::stat(ConfigPath.c_str(), &st) != 0) return common::ErrnoError("stat " + ConfigPath, errno);
  return {};
}

void ConfigOverlay(const ini::File& file, ConfigAgent& cfg) {
  if (const auto* s = file.Find("api")) {
    SetText(*s, "api", cfg.API.API);
    SetText(*s, "media", cfg.API.Media);
    SetInt(*s, "version", cfg.API.Version);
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
// parse is skipped, so only examining, reading and parsing can end the process here.
void ReadConfig(bool init) {
  if (auto err = ConfigPathCheck()) {
    if (init) {
      log::Plain("Config problem: " + err.message());
    } else {
      log::Error("Reading config failed", {{"path", ConfigPath}, {"error", err}});
    }
    Fail();
  }
  auto [text, read_err] = ReadWhole(ConfigPath);
  if (read_err) ReadFailed(init, read_err);
  auto [file, parse_err] = ini::Parse(text);
  if (parse_err) ReadFailed(init, parse_err);
  ConfigOverlay(file, Config);
}

}  // namespace agent
