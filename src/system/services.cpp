#include "system/services.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "config/constants.h"
#include "log/log.h"

namespace agent {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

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

// sd_bus_error owns heap strings once set; freed on every way out.
struct BusError {
  sd_bus_error value = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&value); }
};

// The manager's own message when it sent one, else the system's reason for the failure.
common::Error CallError(const BusError& err, int r) {
  if (sd_bus_error_is_set(&err.value) && err.value.message != nullptr && *err.value.message != '\0')
    return common::Error(err.value.message);
  return common::Error(std::strerror(r < 0 ? -r : r));
}

common::Error ConnectError(int r) { return common::ErrnoError("service manager connection", r < 0 ? -r : r); }

uint64_t TimeoutMicros(const Constants& fixed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(fixed.service_manager_timeout);
  return us.count() > 0 ? static_cast<uint64_t>(us.count()) : 1;
}

// Completes the connection and the EXTERNAL handshake within the call time limit; sd-bus would
// otherwise wait for a silent peer with its own, much longer, authentication limit.
common::Error AwaitReady(const Constants& fixed, sd_bus* bus) {
  const auto deadline = std::chrono::steady_clock::now() + fixed.service_manager_timeout;
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r > 0) return {};
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return ConnectError(r);
    if (r > 0) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ConnectError(-ETIMEDOUT);
    r = sd_bus_wait(bus, static_cast<uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) return ConnectError(r);
  }
}

// A direct connection to the manager's private socket: no message bus, so no Hello.
common::Result<Bus> Connect(const Constants& fixed) {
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
  if (auto err = AwaitReady(fixed, bus.get())) return err;
  return bus;
}

// Whether the manager has loaded a unit named exactly unit; the first match in its order wins.
common::Result<bool> UnitLoaded(sd_bus* bus, const std::string& unit) {
  BusError err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "ListUnits", &err.value,
                             &raw, "");
  Message reply(raw);
  if (r < 0) return CallError(err, r);
  r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)");
  if (r < 0) return CallError(err, r);
  for (;;) {
    const char *name = nullptr, *s = nullptr, *o = nullptr;
    uint32_t job = 0;
    r = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &s, &s, &s, &s, &s, &o, &job, &s, &o);
    if (r < 0) return CallError(err, r);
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

common::Result<int64_t> RestartUnit(sd_bus* bus, const std::string& unit) {
  BusError err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, "RestartUnit", &err.value,
                             &raw, "ss", unit.c_str(), "replace");
  Message reply(raw);
  if (r < 0) return CallError(err, r);
  const char* job = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &job);
  if (r < 0) return CallError(err, r);
  return JobNumber(job);
}

}  // namespace

common::Error ServiceRestart(const Constants& fixed, const std::string& name) {
  const std::string unit = name + ".service";
  auto conn = Connect(fixed);
  if (conn.err()) return conn.err();
  auto found = UnitLoaded(conn.value().get(), unit);
  if (found.err()) return found.err();
  if (!found.value()) return common::Error("Service not found: " + name);
  log::Debug("Service found", {{"name", unit}});
  auto job = RestartUnit(conn.value().get(), unit);
  if (job.err()) return job.err();
  log::Debug("Service restarted", {{"name", unit}, {"result", job.value()}});
  return {};
}

}  // namespace agent
