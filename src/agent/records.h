#pragma once
// The process's records: the configuration, the node record and the fixed values, owned by one
// object that main creates and hands down by reference.
#include <chrono>
#include <mutex>
#include <string>

#include "config/config.h"
#include "config/constants.h"
#include "model/node.h"

namespace agent {

struct Records {
  ConfigAgent config;
  std::string config_path;
  model::Node node;
  Constants fixed;
  // Monotonic instant at which start-up preparation began.
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  // Held around every use of config and node that must not interleave with the hangup re-read:
  // the start-up preparation, each cycle of the loop, and the re-read itself.
  std::mutex lock;
};

}  // namespace agent
