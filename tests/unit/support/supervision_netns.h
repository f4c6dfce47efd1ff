#pragma once
// Private network namespaces for tests that send ICMP to addresses other than loopback.
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace supervision_test {

struct Netns {
  // Addresses put on lo (as /32) in the namespace.
  std::vector<std::string> addresses;
  // When set, the kernel in the namespace does not answer echo requests.
  bool ignore_echo = false;
};

// Runs fn on a thread of its own that lives in a fresh network namespace with lo up; sockets
// that fn opens belong to that namespace. The namespace ends with the thread.
common::Error InNetns(const Netns& ns, const std::function<void()>& fn);

// Runs fn on a thread of its own whose effective capabilities lack CAP_NET_RAW.
common::Error WithoutNetRaw(const std::function<void()>& fn);

// Runs argv[0] from PATH with argv and waits; fails unless it exits with status 0.
common::Error RunCommand(const std::vector<std::string>& argv);

}  // namespace supervision_test
