/*
 * Tallies how a fleet loads the server and renders the totals as one JSON object. Request books a
 * node request under the mutex into overall, per-second and per-node counts, and holds it against
 * the Retry-After of the same node's previous answer. Connections, handshakes and streamed bytes
 * are atomics outside that mutex, so Json can show them slightly ahead of the request counts.
 */
#include "load.h"

#include <algorithm>
#include <ctime>

#include "model/json.h"

namespace devserver {
namespace {

int64_t Millis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The index order has to match Counts. Any method other than PUT and POST is counted as GET.
int MethodIndex(const std::string& method) { return method == "PUT" ? 0 : method == "POST" ? 1 : 2; }

std::string Counts(const std::array<uint64_t, 3>& c) {
  return "\"PUT\":" + std::to_string(c[0]) + ",\"POST\":" + std::to_string(c[1]) +
         ",\"GET\":" + std::to_string(c[2]);
}

}  // namespace

std::string HttpDate(WallClock::time_point t) {
  const std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// An empty path leaves ok_ true: having no log is not a failure.
Load::Load(const std::string& request_log) {
  if (request_log.empty()) return;
  log_ = std::fopen(request_log.c_str(), "ae");
  ok_ = log_ != nullptr;
}

Load::~Load() {
  if (log_ != nullptr) std::fclose(log_);
}

// Earliness is judged against the deadline from the node's previous answer, so that check comes
// before this answer's deadline replaces it. If one answer names 15000 and the next request
// arrives at 12000, it is early by 3000; one at exactly 15000 is not early.
void Load::Request(WallClock::time_point arrival, const std::string& method, const std::string& uuid,
                   int code, WallClock::time_point retry_until) {
  const int64_t at = Millis(arrival);
  const int64_t until = retry_until == WallClock::time_point{} ? 0 : Millis(retry_until);
  const int m = MethodIndex(method);
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_[m];
  // Rounds down on both sides of the epoch: -1 ms gives (-1 - 999) / 1000 = -1, where plain
  // division would file it under second 0.
  ++seconds_[at >= 0 ? at / 1000 : (at - 999) / 1000][m];
  NodeLoad& n = nodes_[uuid];
  bool early = false;
  if (n.retry_until_ms > at) {
    early = true;
    ++n.early;
    ++early_;
    n.early_ms = std::max(n.early_ms, n.retry_until_ms - at);
    early_ms_ = std::max(early_ms_, n.retry_until_ms - at);
  }
  // A node's first request has no predecessor; measured from the initial last_ms of 0, its gap
  // would span the whole time since the epoch.
  if (n.requests > 0) n.longest_gap_ms = std::max(n.longest_gap_ms, at - n.last_ms);
  ++n.requests;
  n.last_ms = at;
  n.retry_until_ms = until;
  if (until != 0) {
    ++n.retry_after;
    ++retry_after_;
  }
  if (log_ != nullptr) {
    std::fprintf(log_, "%lld %s %d %s %lld %d\n", static_cast<long long>(at), method.c_str(), code,
                 uuid.c_str(), static_cast<long long>(until), early ? 1 : 0);
    // Flushed line by line because the process ends through _Exit, which does not write out stdio
    // buffers.
    std::fflush(log_);
  }
}

void Load::Handshake(bool resumed) {
  ++handshakes_;
  if (resumed) ++resumed_;
}

std::string Load::Json() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out =
      "{\"requests\":{" + Counts(requests_) + "},\"connections\":" + std::to_string(connections_) +
      ",\"handshakes\":" + std::to_string(handshakes_) + ",\"resumed\":" + std::to_string(resumed_) +
      ",\"retry_after\":" + std::to_string(retry_after_) + ",\"early\":" + std::to_string(early_) +
      ",\"early_ms\":" + std::to_string(early_ms_) + ",\"streamed\":" + std::to_string(streamed_) +
      ",\"seconds\":[";
  bool first = true;
  for (const auto& [t, c] : seconds_) {
    if (!first) out += ",";
    first = false;
    out += "{\"t\":" + std::to_string(t) + "," + Counts(c) + "}";
  }
  out += "],\"nodes\":{";
  first = true;
  for (const auto& [uuid, n] : nodes_) {
    if (!first) out += ",";
    first = false;
    model::json::AppendString(out, uuid);
    out += ":{\"requests\":" + std::to_string(n.requests) +
           ",\"retry_after\":" + std::to_string(n.retry_after) + ",\"early\":" + std::to_string(n.early) +
           ",\"early_ms\":" + std::to_string(n.early_ms) +
           ",\"longest_gap_ms\":" + std::to_string(n.longest_gap_ms) +
           ",\"last_ms\":" + std::to_string(n.last_ms) + "}";
  }
  return out + "}}";
}

}  // namespace devserver
