// ICMP packets: the echo request's layout, checksums, loss figures and reply matching. The runs
// on raw sockets and in network namespaces are integration tests (tests/integration/agent).
#include <gtest/gtest.h>

#include <chrono>

#include "agent/network.h"
#include "agent/state.h"
#include "config/config.h"
#include "config/constants.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "system/icmp.h"

namespace agent {
namespace {

// Checks the ICMP code without opening a socket: packets are built as byte vectors and handed
// straight to the parser. Reply turns an echo request into a received packet, StripIPHeader finds
// the ICMP message in it, and ReplyTracker::Match judges that message; HandlePacket goes from raw
// packet to counters and callback in one call. A tracker accepts sequences registered with Sent
// and remembers which were answered, so Sent must come first and the order of packets matters. A
// match also needs these sixteen bytes to be equal in packet and tracker.
const icmp::Tracking kTracking{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};

// ---- packets and reply matching ----

TEST(IcmpPacket, EchoRequestLayout) {
  // Identifier and sequence each have two different bytes, so a swapped byte order would show at
  // offsets 4 to 7.
  const auto p = icmp::EchoRequest(0xbeef, 0x0102, 0x0011223344556677, kTracking);
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(p[0], 8);  // echo request
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[4], 0xbe);
  EXPECT_EQ(p[5], 0xef);
  EXPECT_EQ(p[6], 0x01);
  EXPECT_EQ(p[7], 0x02);
  // The time follows the 8-byte ICMP header, most significant byte first.
  const std::vector<uint8_t> time(p.begin() + 8, p.begin() + 16);
  EXPECT_EQ(time, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_TRUE(std::equal(kTracking.begin(), kTracking.end(), p.begin() + 16));
  EXPECT_EQ(icmp::Checksum(p.data(), p.size()), 0) << "a correct checksum sums to zero";
}

TEST(IcmpPacket, ChecksumOfKnownData) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is its complement.
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The plain sum is 0x2ddf0; its carry, 2, is added back to the low 16 bits: 0xddf0 + 2 = 0xddf2.
  EXPECT_EQ(icmp::Checksum(data, sizeof data), 0x220d);
  const uint8_t odd[] = {0x01, 0x02, 0x03};  // last byte padded with zero: 0102 + 0300
  // The complement is computed as an int and is negative; the cast keeps its low 16 bits, 0xfbfd.
  EXPECT_EQ(icmp::Checksum(odd, sizeof odd), static_cast<uint16_t>(~0x0402));
}

TEST(IcmpPacket, LossFigure) {
  // Nothing sent counts as no loss, where a bare division would be 0/0.
  EXPECT_EQ(icmp::Loss(0, 0), 0.0);
  EXPECT_EQ(icmp::Loss(1, 1), 0.0);
  EXPECT_EQ(icmp::Loss(2, 1), 50.0);
  EXPECT_EQ(icmp::Loss(1, 0), 100.0);
  EXPECT_EQ(icmp::Loss(5, 2), 60.0);
}

// An echo reply of this run as the raw socket delivers it: 20-byte IPv4 header, then ICMP.
std::vector<uint8_t> Reply(uint16_t id, uint16_t seq, const icmp::Tracking& tracking, uint8_t type = 0,
                           size_t data_len = icmp::kDataSize) {
  // The checksum stays the one computed for the request, so changing the type leaves it stale;
  // matching does not depend on it.
  auto msg = icmp::EchoRequest(id, seq, 42, tracking);
  msg[0] = type;
  // With data_len 23 this cuts the last tracking byte off; with 40 it appends 16 zero bytes.
  msg.resize(icmp::kHeaderSize + data_len);
  std::vector<uint8_t> packet(20 + msg.size(), 0);
  // Version 4 and a header of 5 words of 4 bytes, 20 in all. The other header bytes stay zero.
  packet[0] = 0x45;
  std::copy(msg.begin(), msg.end(), packet.begin() + 20);
  return packet;
}

TEST(IcmpPacket, ReplyMatching) {
  icmp::ReplyTracker tracker(0x1234, kTracking);
  tracker.Sent(0);
  tracker.Sent(1);
  icmp::Tracking other = kTracking;
  // One flipped bit in the last byte: a comparison that stopped short of all 16 would miss it.
  other[15] ^= 1;
  using V = icmp::ReplyTracker::Verdict;
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    V verdict;
  };
  // The order counts, as all cases share one tracker. The ignored packets with sequence 0 come
  // first and must not use up its one Reply.
  const std::vector<Case> cases = {
      {"echo request, not a reply", Reply(0x1234, 0, kTracking, 8), V::Ignored},
      {"destination unreachable", Reply(0x1234, 0, kTracking, 3), V::Ignored},
      {"other identifier", Reply(0x1235, 0, kTracking), V::Ignored},
      {"other tracking value", Reply(0x1234, 0, other), V::Ignored},
      {"data shorter than 24 bytes", Reply(0x1234, 0, kTracking, 0, 23), V::Ignored},
      {"sequence never sent", Reply(0x1234, 7, kTracking), V::Ignored},
      {"first answer to 0", Reply(0x1234, 0, kTracking), V::Reply},
      {"second answer to 0", Reply(0x1234, 0, kTracking), V::Duplicate},
      {"answer to 1 with extra data", Reply(0x1234, 1, kTracking, 0, 40), V::Reply},
      {"second answer to 1", Reply(0x1234, 1, kTracking), V::Duplicate},
  };
  for (const auto& c : cases) {
    const uint8_t* msg = nullptr;
    size_t len = 0;
    // A false result means success; msg then points into c.packet, with no copy made.
    ASSERT_FALSE(icmp::StripIPHeader(c.packet.data(), c.packet.size(), &msg, &len)) << c.what;
    EXPECT_EQ(tracker.Match(msg, len), c.verdict) << c.what;
  }
}

TEST(IcmpPacket, IPHeaderIsSkippedByItsLength) {
  auto packet = Reply(0x1234, 0, kTracking);
  packet[0] = 0x46;  // 24-byte header: four bytes of options before the ICMP message
  // The length nibble 6 means 24 bytes, so the options go in at 20 and push the 32-byte message to
  // offset 24.
  packet.insert(packet.begin() + 20, {1, 1, 1, 1});
  const uint8_t* msg = nullptr;
  size_t len = 0;
  ASSERT_FALSE(icmp::StripIPHeader(packet.data(), packet.size(), &msg, &len));
  EXPECT_EQ(msg, packet.data() + 24);
  EXPECT_EQ(len, 32u);
}

TEST(IcmpPacket, PacketsThatCannotBeUnderstood) {
  // 52 bytes: 20 of IP header and 32 of ICMP. The variants are cut one byte short of a limit (19
  // and 27) or claim a header of 16 or 60 bytes.
  const auto good = Reply(0x1234, 0, kTracking);
  const std::map<std::string, std::vector<uint8_t>> bad = {
      {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"IPv6 version",
       [&] {
         auto p = good;
         p[0] = 0x65;
         return p;
       }()},
      {"header length below 20",
       [&] {
         auto p = good;
         p[0] = 0x44;
         return p;
       }()},
      {"header length beyond packet",
       [&] {
         auto p = good;
         p[0] = 0x4f;
         return p;
       }()},
      {"ICMP shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 27)},
  };
  for (const auto& [what, packet] : bad) {
    testsupport::LogCapture cap;
    icmp::ReplyTracker tracker(0x1234, kTracking);
    tracker.Sent(0);
    icmp::Stats st;
    int replies = 0;
    // Classifying returns the error and logs nothing; the one record expected further down comes
    // from HandlePacket.
    const auto verdict = icmp::ClassifyPacket(tracker, packet.data(), packet.size());
    EXPECT_EQ(verdict.verdict, icmp::ReplyTracker::Verdict::Ignored) << what;
    EXPECT_TRUE(verdict.err) << what;
    EXPECT_TRUE(cap.Records().empty()) << what;
    icmp::HandlePacket(tracker, st, packet.data(), packet.size(), [&] { ++replies; });
    EXPECT_EQ(st.received, 0) << what;
    EXPECT_EQ(replies, 0) << what;
    const auto recs = cap.Records();
    // Stops the test here on a wrong count, since the lines below index recs[0].
    ASSERT_EQ(recs.size(), 1u) << what;
    EXPECT_EQ(recs[0].msg, "FATAL: processing received packet: " + verdict.err.message()) << what;
    // The level is Info although the text begins with FATAL.
    EXPECT_EQ(recs[0].level, log::Level::Info);
    EXPECT_EQ(recs[0].msg.rfind("FATAL: processing received packet: ", 0), 0u) << recs[0].msg;
    EXPECT_TRUE(recs[0].attrs.empty());
  }
}

TEST(IcmpPacket, HandledRepliesAreCountedOnce) {
  icmp::ReplyTracker tracker(0x1234, kTracking);
  tracker.Sent(0);
  icmp::Stats st;
  int replies = 0;
  // The first copy is received and runs the callback; the other two only raise the duplicate
  // count.
  for (int i = 0; i < 3; ++i) {
    const auto p = Reply(0x1234, 0, kTracking);
    icmp::HandlePacket(tracker, st, p.data(), p.size(), [&] { ++replies; });
  }
  EXPECT_EQ(st.received, 1);
  EXPECT_EQ(st.duplicates, 2);
  EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace agent
