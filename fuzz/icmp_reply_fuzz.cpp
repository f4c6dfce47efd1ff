// Packets from the raw ICMP socket during one run of five requests: anyone on the path can send
// them. Input: packets, each as one length byte and that many bytes (the last may be short).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "check.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "system/icmp.h"

namespace {

constexpr uint16_t kId = 0x1234;
constexpr agent::icmp::Tracking kTracking = {0x6b, 0x1f, 0x3c, 0x90, 0x55, 0x0e, 0x4a, 0x77,
                                             0x8d, 0x21, 0xc4, 0x02, 0xe9, 0x13, 0x5a, 0xf0};
constexpr int kSent = 5;

enum class Want { Reply, Duplicate, Ignored, Broken };

// What a packet must be, worked out from the bytes by the rules of the protocol.
Want Expect(const uint8_t* p, size_t len, std::set<uint16_t>& pending, std::set<uint16_t>& answered) {
  if (len < 20 || (p[0] >> 4) != 4) return Want::Broken;
  const size_t ihl = (p[0] & 0x0fu) * 4u;
  if (ihl < 20 || ihl > len || len - ihl < 8) return Want::Broken;
  const uint8_t* m = p + ihl;
  const size_t n = len - ihl;
  if (n < 32 || m[0] != 0) return Want::Ignored;
  if (((m[4] << 8) | m[5]) != kId) return Want::Ignored;
  if (!std::equal(kTracking.begin(), kTracking.end(), m + 16)) return Want::Ignored;
  const auto seq = static_cast<uint16_t>((m[6] << 8) | m[7]);
  if (answered.count(seq) != 0) return Want::Duplicate;
  if (pending.erase(seq) == 0) return Want::Ignored;
  answered.insert(seq);
  return Want::Reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records are captured, not written.
  agent::log::Install(agent::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One tracker behind the socket's handler, one for the bare verdicts.
  agent::icmp::ReplyTracker tracker(kId, kTracking), verdicts(kId, kTracking);
  std::set<uint16_t> pending, answered;
  for (uint16_t seq = 0; seq < kSent; ++seq) {
    tracker.Sent(seq);
    verdicts.Sent(seq);
    pending.insert(seq);
  }
  agent::icmp::Stats st;
  st.sent = kSent;
  int replies = 0, duplicates = 0, broken = 0, calls = 0;
  testsupport::LogCapture cap;
  for (size_t at = 0; at < size;) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    const uint8_t* packet = data + at + 1;
    at += 1 + len;
    // A copy of exactly the packet's size, so that any read beyond it is caught.
    const std::basic_string<uint8_t> copy(packet, len);
    const Want want = Expect(copy.data(), copy.size(), pending, answered);
    using V = agent::icmp::ReplyTracker::Verdict;
    const auto [verdict, err] = agent::icmp::ClassifyPacket(verdicts, copy.data(), copy.size());
    const V expected = want == Want::Reply ? V::Reply : want == Want::Duplicate ? V::Duplicate : V::Ignored;
    FUZZ_CHECK(verdict == expected, "verdict");
    FUZZ_CHECK(static_cast<bool>(err) == (want == Want::Broken), err.message());
    const int before = st.received;
    agent::icmp::HandlePacket(tracker, st, copy.data(), copy.size(), [&] { ++calls; });
    switch (want) {
      case Want::Reply:
        ++replies;
        break;
      case Want::Duplicate:
        ++duplicates;
        break;
      case Want::Broken:
        ++broken;
        break;
      case Want::Ignored:
        break;
    }
    FUZZ_CHECK(st.received - before == (want == Want::Reply ? 1 : 0), "reply counted wrongly");
  }
  FUZZ_CHECK(st.received == replies && calls == replies, "replies");
  FUZZ_CHECK(st.duplicates == duplicates, "duplicates");
  FUZZ_CHECK(st.received <= st.sent, "more replies than requests");
  FUZZ_CHECK(agent::icmp::Loss(st.sent, st.received) >= 0, "negative loss");
  const auto records = cap.Records();
  FUZZ_CHECK(records.size() == static_cast<size_t>(broken), "one record per packet not understood");
  for (const auto& r : records) {
    FUZZ_CHECK(r.msg.rfind("FATAL: processing received packet: ", 0) == 0, r.msg);
    FUZZ_CHECK(r.msg.find('\n') == std::string::npos, r.msg);
  }
  return 0;
}
