#include "agent/notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <mutex>
#include <string>

#include "common/hex.h"

namespace agent::notify {
namespace {

struct Sent {
  std::mutex mu;
  std::string status_text;
};
Sent& Last() {
  static Sent sent;
  return sent;
}

// The result is not looked at: a service manager that cannot be told must not stop the agent.
void Send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

std::string LocalClock(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// sd_notify's message is lines of assignments: a line feed from a stored value or a path would
// start an assignment of its own (WATCHDOG=trigger). Control characters (C0, DEL, C1) are shown
// as \xNN or \uNNNN instead.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      common::AppendHex(out, u, 2);
    } else if (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += "\\u00";
      common::AppendHex(out, static_cast<unsigned char>(text[++i]), 2);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Compose(const View& v) {
  constexpr const char* kSep = " \u00b7 ";
  std::string text = model::StatusToString(v.status);
  if (!v.uuid.empty()) text += kSep + std::string("node ") + v.uuid;
  if (v.server.empty()) {
    text += kSep + std::string("no server: set [api] api in ") + v.config_path + " and reload";
  } else {
    text += kSep + std::string("server ") + v.server;
    if (!v.server_failure.empty()) text += ": " + v.server_failure;
    text +=
        kSep + (v.last_report ? "last report " + LocalClock(*v.last_report) : std::string("no report yet"));
    if (v.retrying_at) text += kSep + std::string("retrying at ") + LocalClock(*v.retrying_at);
    if (v.tunnel != View::Tunnel::Unknown)
      text += kSep + std::string(v.tunnel == View::Tunnel::Ok ? "tunnel ok" : "tunnel down");
  }
  if (!v.reload_refused.empty()) text += kSep + std::string("reload refused: ") + v.reload_refused;
  return text;
}

}  // namespace

std::string StatusText(const View& v) { return Escaped(Compose(v)); }

void Ready(const View& v) {
  const std::string text = StatusText(v);
  {
    std::lock_guard<std::mutex> lock(Last().mu);
    Last().status_text = text;
  }
  Send("READY=1\nSTATUS=" + text);
}

void Reloading() {
  // The monotonic time lets a service manager that checks it match the reload to this request.
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void Reloaded() { Send("READY=1"); }

void Stopping() { Send("STOPPING=1"); }

void Status(const View& v) {
  const std::string text = StatusText(v);
  {
    std::lock_guard<std::mutex> lock(Last().mu);
    if (Last().status_text == text) return;
    Last().status_text = text;
  }
  Send("STATUS=" + text);
}

void Watchdog() { Send("WATCHDOG=1"); }

}  // namespace agent::notify
