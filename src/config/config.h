#pragma once
// The agent's INI configuration, read at start and on hangup.
#include <cstdint>
#include <string>

#include "common/error.h"

namespace agent {

namespace ini {
struct File;
}

struct APIConfig {
  std::string API;
  std::string Media;
  int64_t Version = 0;
  // The CA bundle that alone is trusted for the server; empty: the system's store.
  std::string CA;
};
struct GlobalConfig {
  std::string Type;
  std::string GeoType;
  std::string LogLevel;
};
struct PathsConfig {
  std::string Settings;
  std::string Data;
  std::string Tmp;
  std::string WG;
  std::string Stunnel;
};
struct ServiceConfig {
  std::string WG;
  std::string Stunnel;
  std::string Udp2Tcp;
};
struct ConfigAgent {
  APIConfig API;
  GlobalConfig Global;
  PathsConfig Paths;
  ServiceConfig Service;
};

// Why a configuration file could not be taken; the start-up and the hangup re-read report the
// kinds differently.
enum class ConfigFailure { None, Examine, Read };

struct ConfigError {
  ConfigFailure kind = ConfigFailure::None;
  common::Error err;
  explicit operator bool() const { return kind != ConfigFailure::None; }
};

// Reads the file at path and overlays it on cfg. On failure cfg is unchanged. Only a regular file
// of at most kConfigFileMaxBytes is read: a FIFO, a device, a socket or a larger file is refused
// at once (Read), without waiting and without reading it.
[[nodiscard]] ConfigError ReadConfig(const std::string& path, ConfigAgent& cfg);

// The status of path, following symbolic links; "stat <path>: <reason>" when it fails.
[[nodiscard]] common::Error ConfigPathCheck(const std::string& path);

// Overlays a parsed file on cfg: present, non-empty values set their fields; an integer that
// does not parse and anything missing leave the field as it was. It cannot fail.
void ConfigOverlay(const ini::File& file, ConfigAgent& cfg);

}  // namespace agent
