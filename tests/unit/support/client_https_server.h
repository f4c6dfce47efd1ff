#pragma once
// An HTTPS server on loopback for the client tests, with a throw-away CA made by
// scripts/make-test-ca, and a record of what it received.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

// CA and server certificate in a fresh temporary directory, removed with the object.
class TestCA {
 public:
  // extra: more names for the server certificate besides localhost and 127.0.0.1.
  explicit TestCA(const std::vector<std::string>& extra = {});
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string cert() const { return dir_ + "/server.pem"; }
  std::string key() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// One request as the server saw it; the body is read for GET too.
struct Seen {
  std::string method;
  std::string target;  // as sent, before any decoding
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& key) const;
  bool Has(const std::string& key) const { return headers.count(key) != 0; }
};

class HttpsServer {
 public:
  using Handler = std::function<void(const Seen&, httplib::Response&)>;

  HttpsServer(const TestCA& ca, const std::string& host = "127.0.0.1");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // Answers every PUT, POST and GET; the default answers 200 with {}.
  void Handle(Handler h);
  std::vector<Seen> Requests() const;
  // TCP connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Encodings the answers were sent with ("" when not packed), in order.
  std::vector<std::string> AnswerEncodings() const;
  // For handlers that hold their answer back: waits until the server stops or `max` passes.
  void HoldUntilStopped(std::chrono::milliseconds max) const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  httplib::SSLServer svr_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
  std::vector<std::string> encodings_;
};

// A gzip member holding `data`.
std::string Gzip(const std::string& data);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace clienttest
