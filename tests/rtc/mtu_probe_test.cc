// The path MTU probe: what it sends, which answers it takes out of the
// peer's packets before usrsctp sees them, and when it gives up.
#include "impl/mtu_probe.h"

#include <gtest/gtest.h>

#include <vector>

#include "impl/sctp_chunks.h"
#include "sctp_packets.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Clock = MtuProbe::Clock;

// Drives MtuProbe by hand with packets built in memory and times passed as arguments, so nothing
// goes on a network and no test has to wait. due() returns a probe packet or an empty one,
// takeAnswer() removes the matching HEARTBEAT-ACK from a received packet and returns what remains,
// and state() tells how far the exchange has got. split() needs no probe object and cuts a packet
// between chunks. The bytes here are the start of an SCTP header: both ports, 0x1388 = 5000, and
// the verification tag, without the checksum that follows.
constexpr std::byte kHeader[8] = {std::byte(0x13), std::byte(0x88), std::byte(0x13), std::byte(0x88),
                                  std::byte(0xde), std::byte(0xad), std::byte(0xbe), std::byte(0xef)};

// Copies the bytes of each chunk, so the result stays valid after the packet is gone.
std::vector<std::vector<std::byte>> chunksOf(std::span<const std::byte> packet) {
  std::vector<std::vector<std::byte>> out;
  sctp::forEachChunk(packet, [&](uint8_t, std::span<const std::byte> c) { out.emplace_back(c.begin(), c.end()); });
  return out;
}

// The chunks of a packet built by test helpers (each of one chunk).
std::vector<std::byte> chunkOf(const std::vector<std::byte>& packet) { return chunksOf(packet).at(0); }

std::vector<std::byte> packetOf(std::initializer_list<std::vector<std::byte>> chunks) {
  std::vector<std::byte> p = test::packet();
  for (const auto& c : chunks) {
    p.insert(p.end(), c.begin(), c.end());
    // SCTP chunks start on four-byte boundaries, so the size is rounded up with zero bytes: a
    // 317-byte chunk after the 12-byte header ends at 329, which becomes 332.
    p.resize((p.size() + 3) & ~size_t(3));
  }
  return p;
}

// The peer's answer to `probe`: its heartbeat chunk echoed as HEARTBEAT-ACK.
std::vector<std::byte> answerTo(const std::vector<std::byte>& probe) {
  std::vector<std::byte> hb = chunksOf(probe).at(0);
  // Only the type changes; the heartbeat information must come back untouched, as the probe
  // recognises its answer by it.
  hb[0] = std::byte(sctp::kHeartbeatAck);
  return hb;
}

TEST(MtuProbeTest, ProbeIsAHeartbeatPaddedToTheProbedSize) {
  MtuProbe probe;
  const std::vector<std::byte> p = probe.due(kHeader, Clock::now());
  ASSERT_EQ(p.size(), MtuProbe::kProbed);
  EXPECT_TRUE(std::equal(std::begin(kHeader), std::end(kHeader), p.begin()));
  EXPECT_EQ(read32(p.data() + 8), 0u);  // the checksum is the sender's
  std::vector<uint8_t> types;
  // Counting from the common header, the chunk lengths must add up to the packet size; bytes
  // belonging to no chunk would leave the sum short.
  size_t covered = sctp::kCommonHeader;
  sctp::forEachChunk(p, [&](uint8_t type, std::span<const std::byte> c) {
    types.push_back(type);
    covered += c.size();
  });
  EXPECT_EQ(types, (std::vector<uint8_t>{sctp::kHeartbeat, sctp::kPad}));
  EXPECT_EQ(covered, p.size());
}

TEST(MtuProbeTest, TakesOnlyItsOwnAnswerOutOfAPacket) {
  MtuProbe sender;
  // Made from this probe but given to other instances below, so the cases rely on one instance
  // accepting the answer to another's heartbeat.
  const std::vector<std::byte> answer = answerTo(sender.due(kHeader, Clock::now()));
  const std::vector<std::byte> sack = chunkOf(sackPacket(7, {{2, 3}}));
  const std::vector<std::byte> data = chunkOf(dataPacket(9, 5));
  // usrsctp's own heartbeat information is longer, and starts with a time.
  std::vector<std::byte> foreign(4 + 4 + 36, std::byte(0x5a));
  foreign[0] = std::byte(sctp::kHeartbeatAck);
  foreign[3] = std::byte(foreign.size());
  std::vector<std::byte> otherSize = answer;
  otherSize.back() = std::byte(0x10);  // the size our mark says was probed
  std::vector<std::byte> truncated = packetOf({answer});
  // Padding is at most three bytes, so cutting four reaches into the chunk, whose length field
  // then points past the end of the packet.
  truncated.resize(truncated.size() - 4);

  struct Case {
    const char* name;
    std::vector<std::byte> in;
    bool answered;
    // Compared only when an answer was taken; for "alone" that is a packet with a header and no
    // chunks, not an absent result.
    std::vector<std::byte> rest;
  };
  const Case cases[] = {
      {"alone", packetOf({answer}), true, test::packet()},
      {"bundled", packetOf({sack, answer, data}), true, packetOf({sack, data})},
      {"first", packetOf({answer, sack}), true, packetOf({sack})},
      {"foreign", packetOf({sack, foreign}), false, {}},
      {"other size", packetOf({otherSize}), false, {}},
      {"truncated", truncated, false, {}},
  };
  for (const Case& c : cases) {
    // A new probe for each case, since a Confirmed state would carry over into the next one.
    MtuProbe probe;
    probe.due(kHeader, Clock::now());
    auto rest = probe.takeAnswer(c.in);
    EXPECT_EQ(rest.has_value(), c.answered) << c.name;
    EXPECT_EQ(probe.state(), c.answered ? MtuProbe::State::Confirmed : MtuProbe::State::Probing) << c.name;
    if (rest) {
      EXPECT_EQ(*rest, c.rest) << c.name;
    }
  }
}

TEST(MtuProbeTest, ProbesAgainThenKeepsTheBase) {
  MtuProbe probe;
  const auto t0 = Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool sends;
    MtuProbe::State after;
  };
  const Step steps[] = {
      {0ms, true, MtuProbe::State::Probing},     {999ms, false, MtuProbe::State::Probing},
      {1000ms, true, MtuProbe::State::Probing},  {2000ms, true, MtuProbe::State::Probing},
      {2999ms, false, MtuProbe::State::Probing}, {3000ms, false, MtuProbe::State::Failed},
      {9000ms, false, MtuProbe::State::Failed},
  };
  // The table's times follow from these values: probes at 0, 1000 and 2000 ms, then failure when
  // the third wait ends at 3000 ms. Changing either value stops the build until the table is
  // adapted.
  static_assert(MtuProbe::kMaxProbes == 3 && MtuProbe::kWait == 1s);
  for (const Step& s : steps) {
    // due() has to come before state(), which takes no time and so can only show what the last
    // due() call decided.
    EXPECT_EQ(!probe.due(kHeader, t0 + s.at).empty(), s.sends) << s.at.count();
    EXPECT_EQ(probe.state(), s.after) << s.at.count();
  }
}

TEST(MtuProbeTest, SplitKeepsEveryChunkInOrderWithinTheSize) {
  const std::vector<std::byte> sack = chunkOf(sackPacket(7, {{2, 3}}));
  const std::vector<std::byte> small = chunkOf(dataPacket(9, 301));  // padded on the wire
  const std::vector<std::byte> large = chunkOf(dataPacket(10, 1300));
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    std::vector<size_t> sizes;  // of the packets out
  };
  // The header, a SACK with one gap block and three DATA chunks of 16 + 301 = 317 bytes, each
  // padded to 320: 992 in all. "fits" has exactly this size, so the limit itself is allowed, while
  // a fourth such chunk would make 1312 and starts a new packet.
  const size_t s = 12 + 20 + 3 * 320;
  const Case cases[] = {
      {"fits", packetOf({sack, small, small, small}), {s}},
      {"cut", packetOf({sack, small, small, small, small, small}), {12 + 20 + 320 * 3, 12 + 320 * 2}},
      {"too large alone", packetOf({small, large, small}), {12 + 320, 12 + 1316, 12 + 320}},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> in = c.in;
    std::copy(std::begin(kHeader), std::end(kHeader), in.begin());
    std::vector<size_t> sizes;
    std::vector<std::byte> chunks;
    MtuProbe::split(in, s, [&](std::span<std::byte> p) {
      sizes.push_back(p.size());
      // Compares all 12 header bytes, so every packet carries the checksum field as it stood in
      // the input.
      EXPECT_TRUE(std::equal(in.begin(), in.begin() + 12, p.begin())) << c.name;
      chunks.insert(chunks.end(), p.begin() + 12, p.end());
    });
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Joined without their headers, the pieces must equal the input's body, which shows a lost,
    // repeated or reordered chunk that the sizes alone could miss.
    EXPECT_TRUE(std::equal(chunks.begin(), chunks.end(), in.begin() + 12, in.end())) << c.name;
  }
}

}  // namespace
}  // namespace rtc
