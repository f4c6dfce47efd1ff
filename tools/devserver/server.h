#pragma once
// HTTPS front of the development server: the node protocol, the admin requests and the test
// modes that make it misbehave on purpose.
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "registry.h"

namespace devserver {

// How the next answers to one method go. "normal" with code 0 is the real protocol.
struct Rule {
  int code = 0;                   // forced status code; 0 keeps the usual one
  std::string answer = "normal";  // normal, html, empty, gzip, silent, redirect, redirect_loop, huge
  int times = -1;                 // answers left under this rule; -1 until changed
};

class Modes {
 public:
  // Replaces every rule from {"PUT"|"POST"|"GET"|"ALL": {"code":..,"answer":..,"times":..}};
  // {} restores normal answers. Returns an error text, empty on success.
  std::string Set(const std::string& json);
  // The rule for this answer, counting it against `times`.
  Rule Take(const std::string& method);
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
  DevServer(const std::string& cert, const std::string& key, Registry& registry);
  bool valid() const { return svr_.is_valid(); }
  // Binds to host:port (0 for any free port); returns the port or -1.
  int Bind(const std::string& host, int port);
  // Serves until Stop.
  void Run();
  void Stop();

 private:
  void Routes();
  void Node(const httplib::Request& req, httplib::Response& res);
  void Answer(const httplib::Request& req, httplib::Response& res, const std::string& body);
  bool Misbehave(const Rule& rule, const httplib::Request& req, httplib::Response& res);
  void Admin(const std::string& pattern, bool post,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);

  httplib::SSLServer svr_;
  Registry& registry_;
  Modes modes_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> puts_{0}, posts_{0}, gets_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace devserver
