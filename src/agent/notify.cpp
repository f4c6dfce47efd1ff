#include "agent/notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <ctime>
#include <string>

namespace agent::notify {
namespace {

// No status has been sent yet.
constexpr model::NodeStatus kNone = -1;
std::atomic<model::NodeStatus> last_status{kNone};

// The result is not looked at: a service manager that cannot be told must not stop the agent.
void Send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

std::string StatusLine(model::NodeStatus status) { return "STATUS=" + model::StatusToString(status); }

}  // namespace

void Ready(model::NodeStatus status) {
  last_status.store(status);
  Send("READY=1\n" + StatusLine(status));
}

void Reloading() {
  // The monotonic time lets a service manager that checks it match the reload to this request.
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void Stopping() { Send("STOPPING=1"); }

void Status(model::NodeStatus status) {
  if (last_status.exchange(status) != status) Send(StatusLine(status));
}

void Watchdog() { Send("WATCHDOG=1"); }

}  // namespace agent::notify
