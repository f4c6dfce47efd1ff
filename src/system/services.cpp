#include "system/services.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "config/constants.h"
#include "log/log.h"

namespace agent {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

using Clock = std::chrono::steady_clock;

// Flushing waits for the handshake to finish, which a peer that never completes it would hold
// up; such a connection has nothing to flush and is closed at once.
struct BusCloser {
  void operator()(sd_bus* bus) const {
    if (sd_bus_is_ready(bus) > 0)
      sd_bus_flush_close_unref(bus);
    else
      sd_bus_close_unref(bus);
  }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

common::Error ConnectError(int r) { return common::ErrnoError("service manager connection", r < 0 ? -r : r); }

uint64_t TimeoutMicros(const Constants& fixed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(fixed.service_manager_timeout);
  return us.count() > 0 ? static_cast<uint64_t>(us.count()) : 1;
}

common::Error CutShort() { return common::Error::Stopped("service manager call cut short by the stop"); }

int64_t MonotonicMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Waits for what the connection waits for (its socket, a time-out of its own) until the
// deadline at most; a stop request ends the wait.
common::Error Wait(sd_bus* bus, Clock::time_point deadline, const common::Stop* stop) {
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) return ConnectError(fd);
  const int events = sd_bus_get_events(bus);
  if (events < 0) return ConnectError(events);
  int64_t wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  uint64_t bus_until = 0;  // CLOCK_MONOTONIC microseconds; UINT64_MAX for none
  if (sd_bus_get_timeout(bus, &bus_until) >= 0 && bus_until != UINT64_MAX)
    wait_ms = std::min(wait_ms, (static_cast<int64_t>(bus_until) - MonotonicMicros() + 999) / 1000);
  const int stop_fd = stop != nullptr ? stop->fd() : -1;
  if (stop != nullptr && stop_fd < 0) wait_ms = std::min<int64_t>(wait_ms, common::kStopLookInterval.count());
  wait_ms = std::clamp<int64_t>(wait_ms, 0, INT_MAX);
  pollfd watch[2] = {{fd, static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
  if (::poll(watch, stop_fd >= 0 ? 2 : 1, static_cast<int>(wait_ms)) < 0 && errno != EINTR)
    return ConnectError(-errno);
  if (stop != nullptr && stop->requested()) return CutShort();
  return {};
}

// Completes the connection and the EXTERNAL handshake within the call time limit; sd-bus would
// otherwise wait for a silent peer with its own, much longer, authentication limit.
common::Error AwaitReady(const Constants& fixed, sd_bus* bus, const common::Stop* stop) {
  const auto deadline = Clock::now() + fixed.service_manager_timeout;
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r > 0) return {};
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return ConnectError(r);
    if (r > 0) continue;
    if (Clock::now() >= deadline) return ConnectError(-ETIMEDOUT);
    if (auto err = Wait(bus, deadline, stop)) return err;
  }
}

// A direct connection to the manager's private socket: no message bus, so no Hello.
common::Result<Bus> Connect(const Constants& fixed, const common::Stop* stop) {
  if (stop != nullptr && stop->requested()) return CutShort();
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return ConnectError(r);
  Bus bus(raw);
  const std::string& address = fixed.service_manager_address;
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus.get(), 0)) < 0 ||
      (r = sd_bus_set_method_call_timeout(bus.get(), TimeoutMicros(fixed))) < 0 ||
      (r = sd_bus_start(bus.get())) < 0)
    return ConnectError(r);
  if (auto err = AwaitReady(fixed, bus.get(), stop)) return err;
  return bus;
}

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

int KeepReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<Message*>(userdata)->reset(sd_bus_message_ref(m));
  return 0;
}

// The manager's message from an error reply, else the system's reason.
common::Error ReplyError(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e != nullptr && e->message != nullptr && *e->message != '\0') return common::Error(e->message);
  const int errnum = sd_bus_message_get_errno(reply);
  return common::Error(std::strerror(errnum > 0 ? errnum : EIO));
}

// Sends one method call of the manager's and waits for its reply, which is an error reply when
// the call failed. The connection's call time limit holds (sd-bus answers with a time-out error
// itself once it has passed); a stop request ends the wait at once.
common::Result<Message> Call(sd_bus* bus, const Constants& fixed, const common::Stop* stop,
                             const std::function<int(sd_bus_message*)>& append, const char* member) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kDestination, kManagerPath, kManagerInterface, member);
  if (r < 0) return common::Error(std::strerror(-r));
  Message call(raw);
  if ((r = append(call.get())) < 0) return common::Error(std::strerror(-r));
  Message reply;
  sd_bus_slot* slot_raw = nullptr;
  if ((r = sd_bus_call_async(bus, &slot_raw, call.get(), KeepReply, &reply, 0)) < 0)
    return common::Error(std::strerror(-r));
  // Dropped on the way out, it forgets a call still unanswered: a later reply goes nowhere.
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(slot_raw);
  // Past the connection's own limit only if its time-out answer never came.
  const auto deadline = Clock::now() + 2 * fixed.service_manager_timeout;
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return common::Error(std::strerror(-r));
    if (reply) break;
    if (r > 0) continue;
    if (Clock::now() >= deadline) return common::Error(std::strerror(ETIMEDOUT));
    if (auto err = Wait(bus, deadline, stop)) return err;
  }
  if (sd_bus_message_is_method_error(reply.get(), nullptr)) return ReplyError(reply.get());
  return reply;
}

// Whether the manager has loaded a unit named exactly unit; the first match in its order wins.
common::Result<bool> UnitLoaded(sd_bus* bus, const Constants& fixed, const common::Stop* stop,
                                const std::string& unit) {
  auto called = Call(
      bus, fixed, stop, [](sd_bus_message*) { return 0; }, "ListUnits");
  if (called.err()) return called.err();
  sd_bus_message* reply = called.value().get();
  int r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
  if (r < 0) return common::Error(std::strerror(-r));
  for (;;) {
    const char *name = nullptr, *s = nullptr, *o = nullptr;
    uint32_t job = 0;
    r = sd_bus_message_read(reply, "(ssssssouso)", &name, &s, &s, &s, &s, &s, &o, &job, &s, &o);
    if (r < 0) return common::Error(std::strerror(-r));
    if (r == 0) return false;
    if (unit == name) return true;
  }
}

// The last element of the job path as a decimal number; 0 when it is not one.
int64_t JobNumber(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (last.empty() || ec != std::errc() || end != last.data() + last.size()) return 0;
  return n;
}

common::Result<int64_t> RestartUnit(sd_bus* bus, const Constants& fixed, const common::Stop* stop,
                                    const std::string& unit) {
  auto called = Call(
      bus, fixed, stop,
      [&unit](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); },
      "RestartUnit");
  if (called.err()) return called.err();
  const char* job = nullptr;
  const int r = sd_bus_message_read(called.value().get(), "o", &job);
  if (r < 0) return common::Error(std::strerror(-r));
  return JobNumber(job);
}

}  // namespace

common::Error ServiceRestart(const Constants& fixed, const std::string& name, const common::Stop* stop) {
  const std::string unit = name + ".service";
  auto conn = Connect(fixed, stop);
  if (conn.err()) return conn.err();
  auto found = UnitLoaded(conn.value().get(), fixed, stop, unit);
  if (found.err()) return found.err();
  if (!found.value()) return common::Error("Service not found: " + name);
  log::Debug("Service found", {{"name", unit}});
  auto job = RestartUnit(conn.value().get(), fixed, stop, unit);
  if (job.err()) return job.err();
  log::Debug("Service restarted", {{"name", unit}, {"result", job.value()}});
  return {};
}

}  // namespace agent
