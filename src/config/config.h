#pragma once
// The agent's INI configuration: the process-wide Config, read at start and on hangup.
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

extern ConfigAgent Config;
extern std::string ConfigPath;

// Reads ConfigPath and overlays it on Config. On failure reports (plain line on standard error
// when init, ERROR record otherwise) and ends the process with status 1.
void ReadConfig(bool init);

// The status of ConfigPath, following symbolic links; "stat <path>: <reason>" when it fails.
common::Error ConfigPathCheck();

// Overlays a parsed file on cfg: present, non-empty values set their fields; an integer that
// does not parse and anything missing leave the field as it was. It cannot fail.
void ConfigOverlay(const ini::File& file, ConfigAgent& cfg);

}  // namespace agent
