/*
 * Runs an HTTPS server on a background thread and records the requests it is handed. A request
 * goes from the catch-all routes to Serve, which stores it and then runs the current handler; the
 * logger adds the answer's encoding. The server's threads and the test's thread share the handler
 * and the records, so both sides take mu_. A TestCA has to be built first, as the server reads its
 * certificate and key on construction.
 */
#include "support/client_https_server.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "devserver/httplib_extras.h"
#include "support/build_paths.h"

namespace clienttest {

TestCA::TestCA(const std::vector<std::string>& extra) {
  char tmpl[] = "/tmp/client-test-ca.XXXXXX";
  // Leaves dir_ empty and ok_ false, so the destructor has nothing to remove.
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::string cmd = std::string(testsupport::kSourceDir) + "/scripts/make-test-ca " + dir_;
  for (const auto& name : extra) cmd += " " + name;
  ok_ = std::system(cmd.c_str()) == 0;
}

TestCA::~TestCA() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Seen::Header(const std::string& key) const {
  auto it = headers.find(key);
  // An absent header and an empty one both give ""; Has() tells them apart.
  return it == headers.end() ? "" : it->second;
}

HttpsServer::HttpsServer(const TestCA& ca, const std::string& host)
    : svr_(ca.cert().c_str(), ca.key().c_str()) {
  svr_.new_task_queue = [this] { return new httpextras::CountingQueue(connections_); };
  svr_.set_keep_alive_max_count(1000);
  // A client that keeps its connection (the agent does, between cycles) would otherwise hold the
  // server's shutdown for the default 5 s in every test.
  svr_.set_keep_alive_timeout(1);
  handler_ = [](const Seen&, httplib::Response& res) { res.set_content("{}", "application/json"); };
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  svr_.Get(".*", serve);
  svr_.Put(".*", serve);
  svr_.Post(".*", serve);
  svr_.set_logger([this](const httplib::Request&, const httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    encodings_.push_back(res.get_header_value("Content-Encoding"));
  });
  // Gives -1 when the bind fails; the wait below is then skipped instead of never ending.
  port_ = svr_.bind_to_any_port(host);
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  // stop() only reaches a server that is already in its accept loop.
  while (port_ > 0 && !svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // Set before the join, so that a handler waiting in HoldUntilStopped lets go at its next 10 ms
  // step.
  stopping_ = true;
  svr_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsServer::Serve(const httplib::Request& req, httplib::Response& res) {
  Seen seen{req.method, req.target, httpextras::Body(req), req.headers};
  Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(seen);
    // Copied under the lock but called outside it: a slow handler must not block Requests() or
    // Handle(), and a replacement leaves this call on the old one.
    h = handler_;
  }
  h(seen, res);
}

void HttpsServer::Handle(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(h);
}

std::vector<Seen> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> HttpsServer::AnswerEncodings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return encodings_;
}

void HttpsServer::HoldUntilStopped(std::chrono::milliseconds max) const {
  const auto until = std::chrono::steady_clock::now() + max;
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string Gzip(const std::string& data) { return httpextras::Gzip(data); }

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was set but empty from one that was not set, so that the destructor
    // restores either case.
    had_ = true;
    old_ = old;
  }
  if (value == nullptr) {
    unsetenv(name_.c_str());
  } else {
    setenv(name_.c_str(), value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace clienttest
