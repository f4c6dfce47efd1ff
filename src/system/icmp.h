#pragma once
// ICMP echo runs over a raw IPv4 socket: the packets, reply matching and the run itself.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/stop.h"

namespace agent::icmp {

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kDataSize = 24;  // send time (8) + tracking value (16)
using Tracking = std::array<uint8_t, 16>;

struct Settings {
  int count = 5;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{1000};
  int ttl = 64;
};

struct Stats {
  int sent = 0;
  int received = 0;
  int duplicates = 0;
  double loss = 0;  // percent
};

// (sent - received) / sent * 100; 0 when nothing was sent.
double Loss(int sent, int received);

// RFC 1071 checksum over data.
uint16_t Checksum(const uint8_t* data, size_t len);

// Echo request (type 8) with a filled checksum: header, send time (big-endian ns since the
// epoch), tracking value.
std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, int64_t send_unix_nanos,
                                 const Tracking& tracking);

// The ICMP message inside a packet as a raw socket delivers it (IPv4 header first).
// Fails on a packet too short or with a broken header.
common::Error StripIPHeader(const uint8_t* packet, size_t len, const uint8_t** icmp, size_t* icmp_len);

// Which requests of one run were sent and answered.
class ReplyTracker {
 public:
  enum class Verdict { Reply, Duplicate, Ignored };
  ReplyTracker(uint16_t id, const Tracking& tracking) : id_(id), tracking_(tracking) {}
  void Sent(uint16_t seq) { pending_.insert(seq); }
  // Looks at one ICMP message; a Reply marks its sequence number answered.
  Verdict Match(const uint8_t* icmp, size_t len);

 private:
  uint16_t id_;
  Tracking tracking_;
  std::set<uint16_t> pending_;
  std::set<uint16_t> answered_;
};

// What one packet read from the raw socket is to this run: err tells why a packet that cannot
// be understood was ignored. Touches nothing but the tracker.
struct PacketVerdict {
  ReplyTracker::Verdict verdict = ReplyTracker::Verdict::Ignored;
  common::Error err;
};
PacketVerdict ClassifyPacket(ReplyTracker& tracker, const uint8_t* packet, size_t len);

// One packet as read from the raw socket: counts it when it is a reply of this run, calls
// on_reply for it; a packet that cannot be understood is logged and otherwise ignored.
void HandlePacket(ReplyTracker& tracker, Stats& st, const uint8_t* packet, size_t len,
                  const std::function<void()>& on_reply);

// IPv4 address of a host: dotted-decimal as is, anything else through the resolver.
common::Result<uint32_t> ResolveIPv4(const std::string& host);

// Pings addr (from src when not empty). Fails when the socket cannot be opened, src cannot be
// bound or the first request cannot be sent. on_reply runs for every counted reply. A stop
// request ends the run at once with a stopped() error.
common::Result<Stats> Run(const std::string& addr, const std::string& src, const Settings& settings,
                          const std::function<void()>& on_reply, const common::Stop* stop = nullptr);

}  // namespace agent::icmp
