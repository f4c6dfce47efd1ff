#pragma once
// What the development server saw of its load, so that a test can judge how a fleet treated it:
// node requests per second and per method; per node the number of requests, the longest gap
// between two of them and every Retry-After given, with the requests that came back before it
// ran out; TCP connections and TLS handshakes. Optionally one line per node request in a file.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace devserver {

using WallClock = std::chrono::system_clock;

class Load {
 public:
  // request_log: a file that gets one line per node request, appended; empty for none.
  explicit Load(const std::string& request_log);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  // False when the request log cannot be opened.
  bool ok() const { return ok_; }

  // A node request that arrived at `arrival` and was answered with `code`. `retry_until` is the
  // instant the answer's Retry-After names; the epoch when it had none.
  void Request(WallClock::time_point arrival, const std::string& method, const std::string& uuid, int code,
               WallClock::time_point retry_until);
  // Every accepted TCP connection goes through the server's task queue, which counts it here.
  std::atomic<uint64_t>& connections() { return connections_; }
  void Handshake(bool resumed);
  // Body bytes sent by the answers that stream (stall, trickle, endless).
  std::atomic<uint64_t>& streamed() { return streamed_; }

  // {"requests":{"PUT":n,"POST":n,"GET":n},"connections":n,"handshakes":n,"resumed":n,
  //  "retry_after":n,"early":n,"early_ms":n,"streamed":n,
  //  "seconds":[{"t":unix,"PUT":n,"POST":n,"GET":n},...],
  //  "nodes":{"<uuid>":{"requests":n,"retry_after":n,"early":n,"early_ms":n,
  //                     "longest_gap_ms":n,"last_ms":n},...}}
  std::string Json();

 private:
  struct NodeLoad {
    uint64_t requests = 0;
    uint64_t retry_after = 0;  // answers that carried a Retry-After
    uint64_t early = 0;        // requests that came before the last one ran out
    int64_t early_ms = 0;      // the most one of them was early by
    int64_t longest_gap_ms = 0;
    int64_t last_ms = 0;
    int64_t retry_until_ms = 0;  // 0: no Retry-After pending
  };

  std::mutex mu_;
  std::map<int64_t, std::array<uint64_t, 3>> seconds_;  // unix second -> PUT, POST, GET
  std::map<std::string, NodeLoad> nodes_;
  std::array<uint64_t, 3> requests_{};
  uint64_t retry_after_ = 0;
  uint64_t early_ = 0;
  int64_t early_ms_ = 0;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> resumed_{0};
  std::atomic<uint64_t> streamed_{0};
  FILE* log_ = nullptr;
  bool ok_ = true;
};

// The Retry-After value in the HTTP-date form (IMF-fixdate, always GMT).
std::string HttpDate(WallClock::time_point t);

}  // namespace devserver
