#pragma once
// HTTPS front of the development server: the node protocol, the admin requests and the test
// modes that make it misbehave on purpose.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "load.h"
#include "registry.h"

namespace devserver {

// How the next answers to one method go. "normal" with code 0 is the real protocol.
struct Rule {
  int code = 0;  // forced status code; 0 keeps the usual one
  // normal, html, empty, gzip, silent, redirect, redirect_loop, huge, binary, stall, trickle, endless
  std::string answer = "normal";
  int times = -1;  // answers left under this rule; -1 until changed
  // Retry-After sent with each answer: seconds (or an HTTP date that many seconds ahead), or a
  // text sent as it is. Negative seconds and an empty text: none.
  int retry_after = -1;
  bool retry_after_date = false;
  std::string retry_after_text;
  // The rule ends this long after it was set (whichever of this and `times` comes first); -1
  // until changed.
  int seconds = -1;
  std::chrono::steady_clock::time_point until{};
  // Of a "redirect": the origin (https://host:port) it sends the request's path to; empty: this
  // server's /redirected/ path.
  std::string location;
};

// How the server is built for its load: the worker threads (each TCP connection holds one for its
// whole life, kept alive or not), how long an idle connection is kept, and the listen queue.
struct Capacity {
  int threads = 8;
  int keep_alive_seconds = 120;
  int backlog = 1024;
};

class Modes {
 public:
  // Replaces every rule from {"PUT"|"POST"|"GET"|"ALL": {"code":..,"answer":..,"times":..,
  // "retry_after":..,"retry_after_date":..,"seconds":..}}; {} restores normal answers. Returns an
  // error text, empty on success.
  std::string Set(const std::string& json);
  // The rule for this answer, counting it against `times`.
  Rule Take(const std::string& method);
  // The rules in force (those whose time ran out are gone).
  std::string Json();
  // Changes with every Set, so that a held-back answer can end.
  uint64_t generation() const { return generation_.load(); }

 private:
  std::mutex mu_;
  std::map<std::string, Rule> rules_;
  std::atomic<uint64_t> generation_{0};
};

class DevServer {
 public:
  DevServer(const std::string& cert, const std::string& key, Registry& registry, Load& load,
            const Capacity& capacity);
  bool valid() const { return svr_.is_valid(); }
  // Binds to host:port (0 for any free port); returns the port or -1.
  int Bind(const std::string& host, int port);
  // Replaces the test modes as POST /admin/mode does; an error text, empty on success.
  std::string SetModes(const std::string& json) { return modes_.Set(json); }
  // Serves until Stop.
  void Run();
  void Stop();

 private:
  void Routes();
  void Node(const httplib::Request& req, httplib::Response& res);
  void Answer(const httplib::Request& req, httplib::Response& res, const std::string& body);
  bool Misbehave(const Rule& rule, const httplib::Request& req, httplib::Response& res);
  // An answer whose head goes out at once and whose body then stalls, trickles or never ends.
  void Stream(const std::string& answer, httplib::Response& res);
  // Waits up to `wait`; false once the modes changed since `generation` or the server stops.
  bool Hold(uint64_t generation, std::chrono::steady_clock::duration wait) const;
  // Adds the rule's Retry-After to the answer; returns the instant it names (epoch for none).
  static WallClock::time_point RetryAfter(const Rule& rule, httplib::Response& res);
  void Admin(const std::string& pattern, bool post,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);

  httplib::SSLServer svr_;
  Registry& registry_;
  Load& load_;
  Capacity capacity_;
  Modes modes_;
  std::atomic<uint64_t> puts_{0}, posts_{0}, gets_{0};
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace devserver
