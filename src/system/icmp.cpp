/*
 * Pings one IPv4 host over a raw ICMP socket and reports how many requests were sent and answered
 * and how many replies were duplicates. Run resolves the target, draws a random identifier and
 * tracking value, opens the socket, then alternates in one loop between sending and polling until
 * enough replies came, the deadline passed or a stop was requested. Waiting packets go through
 * Drain to HandlePacket, which has the ReplyTracker judge them and updates the Stats. A request
 * must be registered with Sent before its reply is read, or Match ignores that reply.
 */
#include "system/icmp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/random.h"
#include "log/log.h"
#include "system/files.h"

namespace agent::icmp {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Identifier drawn uniformly from [0, 65535).
common::Result<uint16_t> RandomIdentifier() {
  for (;;) {
    uint16_t v = 0;
    if (auto err = common::RandomBytes(&v, sizeof v)) return err;
    if (v != 0xffff) return v;
  }
}

// The 16 bytes of a random version-4 UUID.
common::Result<Tracking> RandomTracking() {
  Tracking t{};
  if (auto err = common::RandomBytes(t.data(), t.size())) return err;
  // The high four bits of byte 6 carry the version and the top two of byte 8 the variant: 0xab
  // becomes 0x4b here, and 0xff becomes 0xbf below.
  t[6] = static_cast<uint8_t>((t[6] & 0x0f) | 0x40);
  t[8] = static_cast<uint8_t>((t[8] & 0x3f) | 0x80);
  return t;
}

// The tunnel address may come with a prefix length ("10.1.2.3/32"); a source is one host.
std::string SourceHost(const std::string& src) {
  const auto slash = src.find('/');
  if (slash == std::string::npos) return src;
  in_addr a{};
  std::string host = src.substr(0, slash);
  const std::string prefix = src.substr(slash + 1);
  const bool digits = !prefix.empty() && prefix.size() <= 2 &&
                      std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && std::stoi(prefix) <= 32 && inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
  return src;
}

sockaddr_in SockAddr(uint32_t ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  return sa;
}

// A raw ICMP socket with the time-to-live set, bound to the source when there is one.
common::Error OpenSocket(int& out, const std::string& src, const Settings& settings) {
  uint32_t src_ip = 0;
  if (!src.empty()) {
    auto r = ResolveIPv4(SourceHost(src));
    if (r.err()) return r.err();
    src_ip = r.value();
  }
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return common::ErrnoError("socket", errno);
  out = fd;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &settings.ttl, sizeof settings.ttl) < 0)
    return common::ErrnoError("setsockopt IP_TTL", errno);
  if (src.empty()) return {};
  const sockaddr_in sa = SockAddr(src_ip);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    return common::ErrnoError("bind " + src, errno);
  return {};
}

common::Error SendRequest(int fd, uint32_t dst, uint16_t id, uint16_t seq, const Tracking& tracking) {
  const auto packet = EchoRequest(id, seq, common::RealtimeNanos(), tracking);
  const sockaddr_in sa = SockAddr(dst);
  const ssize_t n =
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return common::ErrnoError("sendto", errno);
  if (static_cast<size_t>(n) != packet.size()) return common::Error("sendto: short write");
  return {};
}

// Reads every packet waiting on the socket and counts the replies among them.
void Drain(int fd, ReplyTracker& tracker, Stats& st, const std::function<void()>& on_reply) {
  // An IPv4 packet is at most 65535 bytes long, so none is cut off by this buffer.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      log::Info("FATAL: processing received packet: " + common::ErrnoError("recv", errno).message());
      return;
    }
    HandlePacket(tracker, st, buf.data(), static_cast<size_t>(n), on_reply);
  }
}

int PollMillis(std::chrono::steady_clock::time_point until) {
  // Rounds up: with 0.4 ms left, rounding down would give 0 and poll would spin until the moment
  // came. A moment already past gives 0, since a negative timeout makes poll wait without limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

double Loss(int sent, int received) {
  if (sent <= 0) return 0;
  // 5 sent and 4 received give 20.0; the casts keep the division from truncating to whole numbers.
  return static_cast<double>(sent - received) / static_cast<double>(sent) * 100.0;
}

uint16_t Checksum(const uint8_t* data, size_t len) {
  // Carries pile up in the high 16 bits and are folded back in until none is left: 0x1fffe becomes
  // 0xffff, whose complement is 0.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += ReadBE16(data + i);
  if (len % 2 != 0) sum += static_cast<uint32_t>(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, int64_t send_unix_nanos,
                                 const Tracking& tracking) {
  std::vector<uint8_t> p(kHeaderSize + kDataSize, 0);
  p[0] = kEchoRequest;
  WriteBE16(&p[4], id);
  WriteBE16(&p[6], seq);
  const auto t = static_cast<uint64_t>(send_unix_nanos);
  for (int i = 0; i < 8; ++i) p[kHeaderSize + i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  std::copy(tracking.begin(), tracking.end(), p.begin() + kHeaderSize + 8);
  // Comes last, as it covers the whole packet; its own two bytes must still be zero while it is
  // summed.
  WriteBE16(&p[2], Checksum(p.data(), p.size()));
  return p;
}

// On success *icmp points into packet, so it lives only as long as that buffer; on failure neither
// output is written.
common::Error StripIPHeader(const uint8_t* packet, size_t len, const uint8_t** icmp, size_t* icmp_len) {
  if (len < 20) return common::Error("packet too short: " + std::to_string(len) + " bytes");
  if ((packet[0] >> 4) != 4) return common::Error("not an IPv4 packet");
  // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 * 4 = 20
  // bytes of header; options make it longer.
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > len) return common::Error("bad IPv4 header length: " + std::to_string(ihl));
  if (len - ihl < kHeaderSize)
    return common::Error("ICMP message too short: " + std::to_string(len - ihl) + " bytes");
  *icmp = packet + ihl;
  *icmp_len = len - ihl;
  return {};
}

PacketVerdict ClassifyPacket(ReplyTracker& tracker, const uint8_t* packet, size_t len) {
  const uint8_t* msg = nullptr;
  size_t msg_len = 0;
  if (auto err = StripIPHeader(packet, len, &msg, &msg_len)) return {ReplyTracker::Verdict::Ignored, err};
  return {tracker.Match(msg, msg_len), {}};
}

void HandlePacket(ReplyTracker& tracker, Stats& st, const uint8_t* packet, size_t len,
                  const std::function<void()>& on_reply) {
  const auto [verdict, err] = ClassifyPacket(tracker, packet, len);
  if (err) {
    log::Info("FATAL: processing received packet: " + err.message());
    return;
  }
  // A duplicate is counted but neither raises received nor runs on_reply, so repeats cannot push
  // the loss below zero.
  if (verdict == ReplyTracker::Verdict::Duplicate) ++st.duplicates;
  if (verdict != ReplyTracker::Verdict::Reply) return;
  ++st.received;
  if (on_reply) on_reply();
}

ReplyTracker::Verdict ReplyTracker::Match(const uint8_t* icmp, size_t len) {
  // A raw ICMP socket also gets messages meant for other programs, so type, identifier and
  // tracking value must all fit before the sequence number counts.
  if (len < kHeaderSize + kDataSize || icmp[0] != kEchoReply) return Verdict::Ignored;
  if (ReadBE16(icmp + 4) != id_) return Verdict::Ignored;
  if (!std::equal(tracking_.begin(), tracking_.end(), icmp + kHeaderSize + 8)) return Verdict::Ignored;
  const uint16_t seq = ReadBE16(icmp + 6);
  // Looked up before pending_, because the first reply moved the number from there to answered_;
  // the other order would make a repeat look like a number never sent.
  if (answered_.count(seq) != 0) return Verdict::Duplicate;
  if (pending_.erase(seq) == 0) return Verdict::Ignored;
  answered_.insert(seq);
  return Verdict::Reply;
}

common::Result<uint32_t> ResolveIPv4(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return common::Error("lookup " + host + ": " + ::gai_strerror(rc));
  const uint32_t ip = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return ip;
}

common::Result<Stats> Run(const std::string& addr, const std::string& src, const Settings& settings,
                          const std::function<void()>& on_reply, const common::Stop* stop) {
  const auto cut_short = [stop] { return stop != nullptr && stop->requested(); };
  if (cut_short()) return common::Error::Stopped("ping cut short by the stop");
  auto dst = ResolveIPv4(addr);
  if (!dst.ok()) return dst.err();
  auto id = RandomIdentifier();
  if (!id.ok()) return id.err();
  auto tracking = RandomTracking();
  if (!tracking.ok()) return tracking.err();
  int raw = -1;
  auto open_err = OpenSocket(raw, src, settings);
  // Takes the descriptor before open_err is looked at: OpenSocket sets raw as soon as the socket
  // exists, so one that could not be bound is closed too.
  ScopedFd fd(raw);
  if (open_err) return open_err;

  ReplyTracker tracker(id.value(), tracking.value());
  Stats st;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + settings.timeout;
  auto next_send = start;
  int attempts = 0;
  const int stop_fd = stop != nullptr ? stop->fd() : -1;
  for (;;) {
    if (cut_short()) return common::Error::Stopped("ping cut short by the stop");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || st.received >= settings.count) break;
    if (attempts < settings.count && now >= next_send) {
      const auto seq = static_cast<uint16_t>(attempts);
      if (auto err = SendRequest(fd.get(), dst.value(), id.value(), seq, tracking.value())) {
        // A failed first request ends the run; a later one is logged and uses up its attempt
        // without raising sent. received then cannot reach count, and the loop runs to the
        // deadline.
        if (attempts == 0) return err;
        log::Info("FATAL: sending packet: " + err.message());
      } else {
        tracker.Sent(seq);
        ++st.sent;
      }
      ++attempts;
      // Steps from the planned time, not from now, so late wake-ups do not add up.
      next_send += settings.interval;
    }
    const auto wake = attempts < settings.count ? std::min(deadline, next_send) : deadline;
    int wait = PollMillis(wake);
    // A stop without a descriptor cannot wake poll, so the wait is capped and cut_short looks
    // again each round.
    if (stop != nullptr && stop_fd < 0)
      wait = std::min(wait, static_cast<int>(common::kStopLookInterval.count()));
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(p, stop_fd >= 0 ? 2 : 1, wait);
    if (ready > 0 && p[0].revents != 0) Drain(fd.get(), tracker, st, on_reply);
  }
  st.loss = Loss(st.sent, st.received);
  return st;
}

}  // namespace agent::icmp
