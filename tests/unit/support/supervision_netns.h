#pragma once
// Private network namespaces for tests that send ICMP to addresses other than loopback.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// Watches the echo requests of the network namespace of the thread that makes it, on a raw
// socket of its own (the kernel still answers them), and keeps their source addresses.
class EchoWatcher {
 public:
  EchoWatcher();
  ~EchoWatcher();
  EchoWatcher(const EchoWatcher&) = delete;
  EchoWatcher& operator=(const EchoWatcher&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Source addresses of the requests seen so far, in dotted form, in order.
  std::vector<std::string> Sources() const;

 private:
  void Loop();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> sources_;
  std::thread thread_;
};

// Runs argv[0] from PATH with argv and waits; fails unless it exits with status 0.
common::Error RunCommand(const std::vector<std::string>& argv);

}  // namespace supervision_test
