#pragma once
// cpp-httplib pieces shared by the development server and the tests' in-process HTTPS server.
#include <openssl/ssl.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

namespace httpextras {

// Counts accepted connections: the server hands every accepted socket to its task queue. Each
// connection holds one of the pool's threads for as long as it stays open.
template <typename Counter>
class CountingQueue : public httplib::TaskQueue {
 public:
  explicit CountingQueue(Counter& count, size_t threads = 8) : count_(count), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    ++count_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  Counter& count_;
  httplib::ThreadPool pool_;
};

// cpp-httplib leaves the body of a GET unread in the TLS stream; the node protocol sends one,
// so it is taken from there (which also keeps the connection in step for the next request).
inline std::string ReadGetBody(const httplib::Request& req) {
  std::string body;
  if (req.ssl == nullptr || !req.has_header("Content-Length")) return body;
  const size_t want = std::strtoul(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  char buf[16384];
  while (body.size() < want) {
    const int n =
        SSL_read(const_cast<SSL*>(req.ssl), buf, static_cast<int>(std::min(sizeof buf, want - body.size())));
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// The request body, whichever method carried it.
inline std::string Body(const httplib::Request& req) {
  return req.method == "GET" ? ReadGetBody(req) : req.body;
}

inline std::string Gzip(const std::string& data) {
  std::string out;
  httplib::detail::gzip_compressor gz;
  gz.compress(data.data(), data.size(), true, [&out](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
  return out;
}

}  // namespace httpextras
