// Two of our associations over an in-memory wire on a simulated clock: the
// handshake whichever way the two INITs cross, messages both ways through
// loss, reordering and duplicates, stream resets from either side,
// shutdown, abort, a cookie that does not verify, a wrong verification tag,
// heartbeats and a peer that falls silent.
#include "sctp/association.h"

#include <gtest/gtest.h>

#include "pair.h"

namespace rtc::sctp {
namespace {

using namespace test;
using Notice = Association::Notice;
using State = Association::State;

bool bothUp(Pair& p) { return p.sink[0].connected() && p.sink[1].connected(); }

// Sends `sizes` from each end to the other and checks each side got them all,
// in order.
void exchange(Pair& p, const std::vector<size_t>& sizes, Duration limit = 120s) {
  std::vector<Received> expected[2];
  for (int from = 0; from < 2; ++from)
    for (size_t i = 0; i < sizes.size(); ++i) {
      // An empty message travels as one byte under PPID 57 (RFC 8831).
      auto bytes = sizes[i] ? pattern(sizes[i], uint32_t(i * 2 + from)) : std::vector<std::byte>(1);
      const uint32_t ppid = sizes[i] ? 53 : 57;
      const uint16_t stream = uint16_t(1 + i % 3);
      expected[1 - from].push_back({stream, ppid, bytes});
      p.queue(from, stream, ppid, std::move(bytes));
    }
  const size_t before[2] = {p.sink[0].messages.size(), p.sink[1].messages.size()};
  ASSERT_TRUE(p.run([&] {
    return p.sink[0].messages.size() - before[0] == expected[0].size() &&
           p.sink[1].messages.size() - before[1] == expected[1].size();
  }, limit)) << "received " << p.sink[0].messages.size() << " and " << p.sink[1].messages.size();
  for (int to = 0; to < 2; ++to) {
    std::vector<Received> got(p.sink[to].messages.begin() + ptrdiff_t(before[to]), p.sink[to].messages.end());
    // Ordered per stream; across streams in any order.
    for (uint16_t s = 1; s <= 3; ++s) {
      std::vector<Received> a, b;
      for (auto& m : got)
        if (m.stream == s) a.push_back(m);
      for (auto& m : expected[to])
        if (m.stream == s) b.push_back(m);
      EXPECT_TRUE(a == b) << "stream " << s << " to " << to;
    }
  }
}

void connect(Pair& p) {
  p[0].connect(p.now());
  p[1].connect(p.now());
  ASSERT_TRUE(p.run([&] { return bothUp(p); }));
}

// --- the handshake

struct Order {
  const char* name;
  Duration secondAfter;  // the second end connects this long after the first; max: never
  uint8_t dropFirst = 0xff;  // the first chunk of this type is lost
  int dropFrom = 0;
};

class HandshakeTest : public ::testing::TestWithParam<Order> {};

TEST_P(HandshakeTest, BothEndsComeUpOnceAndCarryData) {
  const Order o = GetParam();
  Pair p;
  bool dropped = false;
  p.filter = [&](int from, std::vector<std::byte>& packet) {
    if (dropped || from != o.dropFrom || !has(packet, o.dropFirst)) return true;
    dropped = true;
    return false;
  };
  p[0].connect(p.now());
  if (o.secondAfter != Duration::max()) {
    p.runFor(o.secondAfter);
    p[1].connect(p.now());
  }
  ASSERT_TRUE(p.run([&] { return bothUp(p); })) << o.name;
  EXPECT_EQ(o.dropFirst == 0xff, !dropped);
  EXPECT_EQ(p[0].state(), State::Established);
  EXPECT_EQ(p[1].state(), State::Established);
  exchange(p, {1, 3000});
  p.runFor(1s);
  EXPECT_TRUE(p.sink[0].connected() && p.sink[1].connected()) << "one Connected each";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, HandshakeTest,
    ::testing::Values(Order{"at once", 0ms}, Order{"crossing on the wire", 5ms},
                      Order{"after the first INIT arrived", 10ms},
                      Order{"after the INIT-ACK came back", 20ms},
                      Order{"after the COOKIE-ECHO arrived", 30ms},
                      Order{"long after: a passive end", Duration::max()},
                      Order{"at once, first INIT lost", 0ms, kInit},
                      Order{"at once, an INIT-ACK lost", 0ms, kInitAck, 1},
                      Order{"at once, a COOKIE-ECHO lost", 0ms, kCookieEcho},
                      Order{"at once, a COOKIE-ACK lost", 0ms, kCookieAck, 1},
                      Order{"passive, COOKIE-ACK lost", Duration::max(), kCookieAck, 1}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(AssociationTest, ACookieThatDoesNotVerifyIsDropped) {
  Pair p;
  p.filter = [](int from, std::vector<std::byte>& packet) {
    if (from == 0 && has(packet, kCookieEcho)) {
      packet[kCommonHeader + kChunkHeader + 10] ^= std::byte(1);  // inside the cookie's state
      finishPacket(packet, false);
    }
    return true;
  };
  p[0].connect(p.now());
  p.runFor(20s);
  EXPECT_FALSE(p.sink[1].connected());
  EXPECT_FALSE(p.sink[0].connected());
  for (const auto& packet : p.sent[1]) EXPECT_FALSE(has(packet, kCookieAck));
  EXPECT_GT(p[1].counts().dropped, 0u);
}

TEST(AssociationTest, TheInitIsGivenUpAfterItsRetransmissions) {
  Pair p;
  p.cut[0] = true;
  p[0].connect(p.now());
  ASSERT_TRUE(p.run([&] { return p.sink[0].lost(); }, 600s));
  EXPECT_EQ(p[0].state(), State::Ended);
}

// --- data

TEST(AssociationTest, MessagesOfEverySizeBothWays) {
  Pair p;
  connect(p);
  exchange(p, {0, 1, 1171, 1172, 1173, 1200, 16384, 262144, 5, 65536});
}

TEST(AssociationTest, MessagesThroughLossReorderingAndDuplicates) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Link link;
    link.loss = 0.03;
    link.reorder = 0.05;
    link.duplicate = 0.02;
    link.seed = seed;
    Pair p(link);
    connect(p);
    exchange(p, std::vector<size_t>(24, 40000), 600s);
    EXPECT_FALSE(p.stuck);
  }
}

TEST(AssociationTest, AWholeWindowLostComesBack) {
  Pair p;
  connect(p);
  // Everything 0 sends for 300 ms is lost: the tail too, so only a timer
  // can bring it back.
  const Time from = p.now() + 20ms;
  p.filter = [&](int sender, std::vector<std::byte>&) { return sender != 0 || p.now() < from || p.now() > from + 300ms; };
  exchange(p, std::vector<size_t>(8, 100000), 600s);
}

TEST(AssociationTest, TheSendBufferIsBoundedAndWritableFollows) {
  Pair p;
  connect(p);
  std::vector<std::byte> big(64 * 1024);
  size_t taken = 0;
  for (int i = 0; i < 1000; ++i) {
    const ptrdiff_t n = p[0].send(1, 53, big, true, p.now());
    ASSERT_GE(n, 0);
    taken += size_t(n);
    if (size_t(n) < big.size()) break;
  }
  EXPECT_LT(taken, 16u * 1024 * 1024);
  EXPECT_EQ(p.sink[0].writables, 0);
  EXPECT_EQ(p[0].send(1, 53, big, true, p.now()), 0);
  ASSERT_TRUE(p.run([&] { return p.sink[0].writables > 0; }));
}

// --- stream resets

TEST(AssociationTest, StreamResetFromEitherSide) {
  for (int first = 0; first < 2; ++first) {
    Pair p;
    connect(p);
    exchange(p, {100, 100});
    const int second = 1 - first;
    p[first].resetStream(1, p.now());
    ASSERT_TRUE(p.run([&] { return !p.sink[second].resets.empty(); }));
    EXPECT_EQ(p.sink[second].resets, std::vector<uint16_t>{1});
    // The data channel layer answers with its own reset.
    p[second].resetStream(1, p.now());
    ASSERT_TRUE(p.run([&] { return !p.sink[first].resets.empty(); }));
    EXPECT_EQ(p.sink[first].resets, std::vector<uint16_t>{1});
    // The stream's sequence numbers start again: a new channel on it works.
    exchange(p, {10, 20, 30, 40});
  }
}

TEST(AssociationTest, AResetWaitsForTheDataSentBeforeIt) {
  // The last DATA packet before the reset is lost once: the peer answers
  // "in progress" and performs the reset only after the retransmission.
  Pair p;
  connect(p);
  bool dropped = false;
  p.filter = [&](int from, std::vector<std::byte>& packet) {
    if (from == 0 && !dropped && has(packet, kData)) {
      dropped = true;
      return false;
    }
    return true;
  };
  p.queue(0, 1, 53, pattern(500, 1));
  p.runFor(1ms);
  p[0].resetStream(1, p.now());
  ASSERT_TRUE(p.run([&] { return !p.sink[1].resets.empty(); }));
  EXPECT_TRUE(dropped);
  ASSERT_EQ(p.sink[1].messages.size(), 1u);
  EXPECT_EQ(p.sink[1].resetAfter, std::vector<size_t>{1});
  bool inProgress = false;
  for (const auto& packet : p.sent[1]) {
    CommonHeader h;
    std::vector<Chunk> chunks;
    readPacket(packet, h, chunks);
    for (const Chunk& c : chunks) {
      std::vector<ReconfigParameter> params;
      if (c.type == kReconfig && readReconfig(c, params))
        for (auto& r : params) inProgress |= r.result == ReconfigResult::InProgress;
    }
  }
  EXPECT_TRUE(inProgress);
}

TEST(AssociationTest, ResetsOfSeveralStreamsWhileDataFlows) {
  Pair p(Link{.loss = 0.02, .seed = 4});
  connect(p);
  for (uint16_t s = 1; s <= 3; ++s) p.queue(0, s, 53, pattern(30000, s));
  p.runFor(5ms);
  for (uint16_t s = 1; s <= 3; ++s) p[0].resetStream(s, p.now());
  ASSERT_TRUE(p.run([&] { return p.sink[1].resets.size() == 3; }, 300s));
  EXPECT_EQ(p.sink[1].messages.size(), 3u);
  for (size_t r : p.sink[1].resetAfter) EXPECT_GE(r, 1u);
}

// --- the end

TEST(AssociationTest, ShutdownAfterTheDataIsDelivered) {
  Pair p;
  connect(p);
  p.queue(0, 1, 53, pattern(200000, 9));
  p.runFor(1ms);
  p[0].shutdown(p.now());
  ASSERT_TRUE(p.run([&] { return p.sink[0].lost() && p.sink[1].lost(); }));
  EXPECT_EQ(p.sink[1].messages.size(), 1u);
  EXPECT_EQ(p[0].state(), State::Ended);
  EXPECT_EQ(p[1].state(), State::Ended);
}

TEST(AssociationTest, AbortEndsThePeer) {
  Pair p;
  connect(p);
  p[0].abort(p.now());
  ASSERT_TRUE(p.run([&] { return p.sink[1].lost(); }));
  EXPECT_FALSE(p.sink[0].lost());  // the one that aborted is not told
  EXPECT_EQ(p[0].send(1, 53, pattern(10, 1), true, p.now()), -1);
}

TEST(AssociationTest, AWrongVerificationTagIsDropped) {
  Pair p;
  connect(p);
  // A DATA packet as 0 would send it, under another tag.
  exchange(p, {10});
  std::vector<std::byte> forged;
  for (const auto& packet : p.sent[0])
    if (has(packet, kData)) forged = packet;
  ASSERT_FALSE(forged.empty());
  const size_t before = p.sink[1].messages.size();
  const uint64_t dropped = p[1].counts().dropped;
  forged[4] ^= std::byte(0x80);
  finishPacket(forged, false);
  p.inject(1, forged);
  EXPECT_EQ(p[1].counts().dropped, dropped + 1);
  EXPECT_EQ(p.sink[1].messages.size(), before);
  // An ABORT under a wrong tag does not end it either.
  std::vector<std::byte> abort;
  startPacket(abort, CommonHeader{5000, 5000, 0x12345});
  appendCause(abort, kAbort, 0, kUserAbort);
  finishPacket(abort, false);
  p.inject(1, abort);
  EXPECT_EQ(p[1].state(), State::Established);
}

TEST(AssociationTest, IdleAssociationsExchangeHeartbeats) {
  Pair p;
  connect(p);
  p.runFor(kHeartbeatInterval * 4);
  size_t heartbeats = 0, acks = 0;
  for (const auto& packet : p.sent[0]) heartbeats += has(packet, kHeartbeat);
  for (const auto& packet : p.sent[1]) acks += has(packet, kHeartbeatAck);
  EXPECT_GE(heartbeats, 2u);
  EXPECT_GE(acks, 2u);
  EXPECT_FALSE(p.sink[0].lost() || p.sink[1].lost());
}

TEST(AssociationTest, ASilentPeerIsReportedLost) {
  for (bool sending : {true, false}) {
    Pair p;
    connect(p);
    p.cut[1] = true;  // 1 vanishes
    const Time from = p.now();
    if (sending) p.queue(0, 1, 53, pattern(50000, 1));
    ASSERT_TRUE(p.run([&] { return p.sink[0].lost(); }, 300s)) << sending;
    EXPECT_GE(p.now() - from, kPeerSilenceLimit);
    EXPECT_LE(p.now() - from, kPeerSilenceLimit + kHeartbeatInterval + 2s);
  }
}

TEST(AssociationTest, ASlowButAnsweringPeerIsNotLost) {
  // Only 1's SACKs get through, late; 0 keeps waiting for more.
  Pair p(Link{.delay = 2s});
  connect(p);
  exchange(p, std::vector<size_t>(4, 200000), 600s);
  EXPECT_FALSE(p.sink[0].lost());
}

}  // namespace
}  // namespace rtc::sctp
