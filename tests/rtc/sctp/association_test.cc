// Two of our associations over an in-memory wire on a simulated clock: the
// handshake whichever way the two INITs cross, messages both ways through
// loss, reordering and duplicates, stream resets from either side,
// shutdown, abort, a cookie that does not verify, a wrong verification tag,
// heartbeats, a peer that falls silent, and a table of malformed packets
// from a hostile peer.
#include "sctp/association.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "pair.h"
#include "sctp/crc32c.h"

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

// A test's name from its case's name.
const auto caseName = [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
};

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
    caseName);

// The handshake measures the RTT the first data is paced and timed by: an
// INIT or COOKIE-ECHO sent again gives no sample (its answer may be to the
// first).
struct HandshakeRtt {
  const char* name;
  std::vector<uint8_t> dropFirst;  // the first chunk of each type is lost
  Duration srtt;                   // end 0's once up
};

void PrintTo(const HandshakeRtt& h, std::ostream* os) { *os << h.name; }

class HandshakeRttTest : public ::testing::TestWithParam<HandshakeRtt> {};

TEST_P(HandshakeRttTest, SeedsTheActiveEndsRtt) {
  const HandshakeRtt h = GetParam();
  Pair p(Link{.delay = 30ms});
  std::vector<uint8_t> drop = h.dropFirst;
  p.filter = [&](int from, std::vector<std::byte>& packet) {
    if (from != 0) return true;
    for (auto it = drop.begin(); it != drop.end(); ++it)
      if (has(packet, *it)) {
        drop.erase(it);
        return false;
      }
    return true;
  };
  p[0].connect(p.now());
  ASSERT_TRUE(p.run([&] { return p[0].state() == State::Established; })) << h.name;
  EXPECT_TRUE(drop.empty());
  EXPECT_EQ(p[0].outbound().path().smoothedRtt(), h.srtt) << h.name;
}

INSTANTIATE_TEST_SUITE_P(
    Losses, HandshakeRttTest,
    ::testing::Values(HandshakeRtt{"none lost", {}, 60ms}, HandshakeRtt{"INIT lost", {kInit}, 60ms},
                      HandshakeRtt{"COOKIE-ECHO lost", {kCookieEcho}, 60ms},
                      HandshakeRtt{"both lost", {kInit, kCookieEcho}, 0ms}),
    caseName);

// RFC 9653 over DTLS: an end that says in its INIT or INIT-ACK that it
// takes packets whose checksum is zero gets them so from a peer that says
// the same, but for the packets that carry a CRC32c whatever was said:
// those with an INIT or a COOKIE-ECHO, and those sent alone (an INIT-ACK,
// a SHUTDOWN-COMPLETE). An end that did not say so drops a packet whose
// checksum is zero.
TEST(AssociationTest, TheChecksumIsZeroOnlyWhereBothEndsOfferIt) {
  for (const bool first : {true, false})
    for (const bool second : {true, false}) {
      const bool offers[2] = {first, second};
      Association::Settings settings[2];
      for (int i = 0; i < 2; ++i) settings[i].zeroChecksum = offers[i];
      Pair p({}, settings[0], settings[1]);
      p[0].connect(p.now());  // end 1 answers
      ASSERT_TRUE(p.run([&] { return bothUp(p); }));
      exchange(p, {1, 3000, 100000});
      for (int i = 0; i < 2; ++i) {
        std::vector<std::byte> heartbeat;
        startPacket(heartbeat, CommonHeader{5000, 5000, read32(p.sent[1 - i].back().data() + 4)});
        appendChunk(heartbeat, kHeartbeat, 0, pattern(8, 1));
        finishPacket(heartbeat, true);
        const uint64_t dropped = p[i].counts().dropped;
        p.inject(i, heartbeat);
        EXPECT_EQ(p[i].counts().dropped - dropped, offers[i] ? 0u : 1u) << first << second << " end " << i;
      }
      p[0].shutdown(p.now());
      ASSERT_TRUE(p.run([&] { return p[0].state() == State::Ended && p[1].state() == State::Ended; }));
      for (int i = 0; i < 2; ++i) {
        std::set<uint8_t> zero, crc;  // the chunk types of the packets sent either way
        for (const auto& packet : p.sent[i]) {
          uint32_t sum;
          std::memcpy(&sum, packet.data() + 8, 4);
          const bool right = sum == packetChecksum(packet);
          EXPECT_TRUE(right || sum == 0) << "end " << i;
          for (uint8_t type : chunkTypes(packet)) (right ? crc : zero).insert(type);
        }
        if (offers[0] && offers[1]) {
          const std::set<uint8_t> always =
              i == 0 ? std::set<uint8_t>{kInit, kCookieEcho, kShutdownComplete} : std::set<uint8_t>{kInitAck};
          EXPECT_EQ(crc, always) << "end " << i;
        } else {
          EXPECT_TRUE(zero.empty()) << first << second << " end " << i;
        }
      }
    }
}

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

// The DATA chunks of a packet.
std::vector<DataChunk> dataChunks(std::span<const std::byte> packet) {
  std::vector<DataChunk> out;
  CommonHeader h;
  std::vector<Chunk> chunks;
  if (readPacket(packet, h, chunks))
    for (const Chunk& c : chunks)
      if (auto d = c.type == kData ? readData(c) : std::nullopt) out.push_back(*d);
  return out;
}

TEST(AssociationTest, AProbeResendsWhatThePeerHasNotReported) {
  // Of three chunks the middle one is lost twice: once the peer reported
  // the third, the tail-loss probe sends the second again, not the third.
  Pair p;
  connect(p);
  const uint32_t middle = p[0].outbound().lastTsn() + 2;
  int drops = 2;
  p.filter = [&](int from, std::vector<std::byte>& packet) {
    for (const DataChunk& d : dataChunks(packet))
      if (from == 0 && d.tsn == middle && drops > 0) {
        --drops;
        return false;
      }
    return true;
  };
  p.queue(0, 1, 53, pattern(3 * 1172, 1));
  ASSERT_TRUE(p.run([&] { return p.sink[1].messages.size() == 1; }));
  EXPECT_EQ(drops, 0);
  int last = 0;
  for (const auto& packet : p.sent[0])
    for (const DataChunk& d : dataChunks(packet)) last += d.tsn == middle + 1;
  EXPECT_EQ(last, 1) << "the chunk the peer reported was sent again";
}

// The sender asks for a SACK at once (the I bit) when the peer would
// otherwise wait for a second packet that is not coming.
struct ImmediateCase {
  const char* name;
  std::vector<size_t> sizes;     // messages given at once
  std::vector<uint32_t> marked;  // the TSNs, from the first, sent with the I bit
};

void PrintTo(const ImmediateCase& c, std::ostream* os) { *os << c.name; }

class ImmediateTest : public ::testing::TestWithParam<ImmediateCase> {};

TEST_P(ImmediateTest, MarksTheLastChunkBeforeSilence) {
  const ImmediateCase c = GetParam();
  Pair p;
  connect(p);
  const uint32_t first = p[0].outbound().lastTsn() + 1;
  const size_t since = p.sent[0].size();
  for (size_t size : c.sizes) p.queue(0, 1, 53, pattern(size, uint32_t(size)));
  ASSERT_TRUE(p.run([&] { return p.sink[1].messages.size() == c.sizes.size(); })) << c.name;
  std::vector<uint32_t> marked;
  std::set<uint32_t> seen;
  for (size_t i = since; i < p.sent[0].size(); ++i)
    for (const DataChunk& d : dataChunks(p.sent[0][i]))
      if (seen.insert(d.tsn).second && d.immediate) marked.push_back(d.tsn - first);
  EXPECT_EQ(marked, c.marked) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ImmediateTest,
    ::testing::Values(ImmediateCase{"one small message", {100}, {0}},
                      ImmediateCase{"a message of three chunks", {3 * 1172}, {2}},
                      ImmediateCase{"a message longer than the first window", {262144}, {223}},
                      // The long one's last chunk shares its packet with the short one.
                      ImmediateCase{"a short message behind a long one", {262144, 100}, {224}}),
    caseName);

TEST(AssociationTest, AReceiverThatTakesOnlyTheNextTsnGetsItFirst) {
  // Once the window is large, 30 ms of 0's DATA are lost, and for 600 ms
  // the first resend of each chunk too. From the loss on, the receiver,
  // short of buffer, takes only the chunk that advances its cumulative TSN
  // and answers any other with a SACK at once (as a browser's does once
  // its reassembly queue is above its mark). A chunk lost again must be
  // resent before the later ones declared lost with it, or after the
  // timeout every resend is one the receiver drops.
  Pair p(Link{.delay = 25ms});
  connect(p);
  const Time burst = p.now() + 250ms;
  std::optional<uint32_t> first;
  std::set<uint32_t> got, sentOnce, resendLost;  // offsets from the first TSN
  uint32_t next = 0;             // the receiver's cumulative TSN + 1
  std::vector<std::byte> old;    // a packet of DATA it has taken
  p.filter = [&](int sender, std::vector<std::byte>& packet) {
    if (sender != 0) return true;
    std::vector<uint32_t> offsets;
    for (const DataChunk& d : dataChunks(packet)) {
      if (!first) first = d.tsn;
      offsets.push_back(d.tsn - *first);
    }
    if (offsets.empty()) return true;
    const uint32_t o = offsets.front();
    const bool resend = !sentOnce.insert(o).second;
    if (p.now() >= burst && p.now() < burst + 30ms) return false;
    if (p.now() >= burst && p.now() < burst + 600ms && resend && resendLost.insert(o).second) return false;
    if (p.now() >= burst && o != next) {
      packet = old;
      return true;
    }
    if (old.empty()) old = packet;
    got.insert(offsets.begin(), offsets.end());
    while (got.count(next)) ++next;
    return true;
  };
  exchange(p, std::vector<size_t>(64, 200000), 30s);
}

TEST(AssociationTest, TheReceiveWindowHoldsWhatALossRepairHoldsBack) {
  // 50 ms and 0.2 % random loss each way, no bottleneck: the rate is what
  // the receive window allows. Data that arrives behind a hole is held
  // until its retransmission comes, more than two RTTs after the lost
  // chunk left, so the window must cover that besides what is in flight,
  // at the rate a TCP flow keeps on such a path and more.
  Pair p(Link{.delay = 25ms, .loss = 0.002, .seed = 3});
  connect(p);
  constexpr size_t kMessages = 64, kSize = 256 * 1024, kFrom = 16;
  for (size_t i = 0; i < kMessages; ++i) p.queue(0, 1, 53, pattern(kSize, uint32_t(i)));
  Time from{};
  ASSERT_TRUE(p.run(
      [&] {
        if (from == Time{} && p.sink[1].messages.size() >= kFrom) from = p.now();
        return p.sink[1].messages.size() == kMessages;
      },
      60s));
  const double seconds = std::chrono::duration<double>(p.now() - from).count();
  const double mibps = double((kMessages - kFrom) * kSize) / seconds / (1 << 20);
  EXPECT_GE(mibps, 45.0);
}

TEST(AssociationTest, AProbeAsksForASackWhateverWaitsBehindIt) {
  // The peer's SACKs are lost: the tail-loss probe, new data of a message
  // with more behind it, has the I bit all the same.
  Pair p;
  connect(p);
  const size_t since = p.sent[0].size();
  p.cut[1] = true;
  p.queue(0, 1, 53, pattern(200000, 1));
  p.runFor(500ms);
  int marked = 0;
  for (size_t i = since; i < p.sent[0].size(); ++i)
    for (const DataChunk& d : dataChunks(p.sent[0][i])) {
      EXPECT_FALSE(d.ending);
      marked += d.immediate;
    }
  EXPECT_GT(marked, 0);
  p.cut[1] = false;
  EXPECT_TRUE(p.run([&] { return p.sink[1].messages.size() == 1; }));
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

// --- a memory budget shared with other associations

constexpr size_t kTestFloor = 64 * 1024;

Association::Settings budgeted(std::shared_ptr<Budget> budget) {
  Association::Settings s;
  s.budget = std::move(budget);
  return s;
}

// The a_rwnd of every SACK in `packets`.
std::vector<uint32_t> sackWindows(const std::vector<std::vector<std::byte>>& packets) {
  std::vector<uint32_t> out;
  for (const auto& packet : packets) {
    CommonHeader h;
    std::vector<Chunk> chunks;
    if (!readPacket(packet, h, chunks)) continue;
    for (const Chunk& c : chunks)
      if (auto sack = c.type == kSack ? readSack(c) : std::nullopt) out.push_back(sack->window);
  }
  return out;
}

// With a budget the receive window follows what arrives, and it narrows
// only as data arrives: never under what the peer may have sent on the
// strength of the last SACK. So nothing the window let the peer send is
// refused, and only what the wire lost is sent again.
TEST(AssociationTest, ABudgetedReceiverTakesWhatItsWindowLetThrough) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto budget = std::make_shared<Budget>(16 << 20);
    Pair p(Link{.delay = 10ms}, Association::Settings{}, budgeted(budget));
    connect(p);
    std::mt19937 random(seed);
    size_t wireLost = 0;
    p.filter = [&](int from, std::vector<std::byte>& packet) {
      if (from != 0 || dataChunks(packet).empty() || random() % 100 != 0) return true;
      wireLost += dataChunks(packet).size();
      return false;
    };
    constexpr size_t kMessages = 64, kSize = 256 * 1024;
    for (size_t i = 0; i < kMessages; ++i) p.queue(0, 1, 53, pattern(kSize, uint32_t(i)));
    ASSERT_TRUE(p.run([&] { return p.sink[1].messages.size() == kMessages; }, 60s));
    const size_t resent = size_t(p[0].outbound().resent() / (Association::Settings{}.mtu - kCommonHeader - kDataHeader));
    EXPECT_EQ(p[1].counts().refused, 0u);
    EXPECT_LE(resent, wireLost + wireLost / 10) << "lost on the wire " << wireLost;
  }
}

// Four associations send to four others over lossy paths, the senders
// sharing one small budget and the receivers another, the first pair alone
// for a while before the others start: what they hold stays within the
// budgets (plus a floor per share), every message arrives, and the pairs
// that started late are not starved by the first.
TEST(AssociationTest, AssociationsSharingABudgetAllComplete) {
  constexpr size_t kCapacity = 1024 * 1024, kPairs = 4, kMessages = 48, kSize = 64 * 1024;
  auto sending = std::make_shared<Budget>(kCapacity, kTestFloor);
  auto receiving = std::make_shared<Budget>(kCapacity, kTestFloor);
  std::vector<std::unique_ptr<Pair>> pairs;
  for (size_t i = 0; i < kPairs; ++i) {
    Link link;
    link.loss = 0.01;
    link.seed = uint32_t(i + 1);
    pairs.push_back(std::make_unique<Pair>(link, budgeted(sending), budgeted(receiving)));
    connect(*pairs.back());
  }
  auto start = [&](size_t i) {
    for (size_t m = 0; m < kMessages; ++m) pairs[i]->queue(0, 1, 53, pattern(kSize, uint32_t(i * 100 + m)));
  };
  auto delivered = [&](size_t i) { return pairs[i]->sink[1].messages.size(); };
  start(0);
  for (int ms = 0; ms < 100; ++ms) pairs[0]->runFor(1ms);
  ASSERT_LT(delivered(0), kMessages / 2);
  for (size_t i = 1; i < kPairs; ++i) start(i);
  // Two shares per association.
  const size_t bound = kCapacity + 2 * kPairs * kTestFloor;
  std::vector<size_t> atFirstDone;
  for (int ms = 0; ms < 600000; ++ms) {
    size_t buffered = 0, room = 0, done = 0;
    for (auto& p : pairs) {
      p->runFor(1ms);
      buffered += (*p)[0].buffered();
      room += (*p)[1].receiveRoom();
      done += p->sink[1].messages.size() == kMessages;
    }
    ASSERT_LE(buffered, bound);
    ASSERT_LE(room, bound);
    ASSERT_LE(sending->used(), bound);
    ASSERT_LE(receiving->used(), bound);
    if (done > 0 && atFirstDone.empty())
      for (size_t i = 0; i < kPairs; ++i) atFirstDone.push_back(delivered(i));
    if (done == kPairs) break;
  }
  for (size_t i = 0; i < kPairs; ++i) {
    ASSERT_EQ(delivered(i), kMessages) << "pair " << i;
    for (size_t m = 0; m < kMessages; ++m)
      EXPECT_TRUE(pairs[i]->sink[1].messages[m].bytes == pattern(kSize, uint32_t(i * 100 + m))) << i << " " << m;
    EXPECT_FALSE(pairs[i]->stuck);
  }
  // When the first pair is done, the late ones have a fair part behind them.
  for (size_t i = 1; i < kPairs; ++i) EXPECT_GE(atFirstDone[i], kMessages / 4) << "pair " << i;
  pairs.clear();
  EXPECT_EQ(sending->used(), 0u);
  EXPECT_EQ(receiving->used(), 0u);
}

// The sender's budget is all taken elsewhere: the association takes no more
// than a floor from the application, its writable still comes (at the
// latest once what it took is acknowledged), and it takes more once the
// budget has room again.
TEST(AssociationTest, ASenderShortOfBudgetTakesLessAndWritableFollows) {
  constexpr size_t kCapacity = 1024 * 1024;
  auto budget = std::make_shared<Budget>(kCapacity, kTestFloor);
  Budget::Share other(budget);
  ASSERT_EQ(other.resize(kCapacity, kCapacity), kCapacity);
  Pair p(Link{}, budgeted(budget), Association::Settings{});
  connect(p);
  std::vector<std::byte> part(16 * 1024);
  auto fill = [&] {
    size_t taken = 0;
    for (ptrdiff_t n = 1; n > 0; taken += size_t(n)) n = p[0].send(1, 53, part, true, p.now());
    return taken;
  };
  EXPECT_EQ(fill(), kTestFloor);
  ASSERT_TRUE(p.run([&] { return p.sink[0].writables == 1; }));
  other.resize(0, 0);
  EXPECT_GT(fill(), kCapacity / 2);
  ASSERT_TRUE(p.run([&] { return p.sink[0].writables == 2; }));
}

// The receiver's budget is all taken elsewhere: its SACKs advertise no more
// than a floor, yet everything sent arrives; once the budget has room the
// window opens.
TEST(AssociationTest, AReceiverShortOfBudgetAdvertisesLessAndTakesEverything) {
  constexpr size_t kCapacity = 4 * 1024 * 1024;
  auto budget = std::make_shared<Budget>(kCapacity, kTestFloor);
  Budget::Share other(budget);
  ASSERT_EQ(other.resize(kCapacity, kCapacity), kCapacity);
  Pair p(Link{}, Association::Settings{}, budgeted(budget));
  connect(p);
  exchange(p, std::vector<size_t>(32, 65536), 120s);
  const std::vector<uint32_t> held = sackWindows(p.sent[1]);
  ASSERT_FALSE(held.empty());
  EXPECT_LE(*std::max_element(held.begin(), held.end()), kTestFloor);
  other.resize(0, 0);
  p.sent[1].clear();
  exchange(p, std::vector<size_t>(64, 65536), 120s);
  const std::vector<uint32_t> open = sackWindows(p.sent[1]);
  EXPECT_GT(*std::max_element(open.begin(), open.end()), 4 * kTestFloor);
}

// --- packet size

TEST(AssociationTest, PacketsGrowToWhatThePathCarries) {
  // The wire drops every packet above `carries` bytes; the ends are told
  // they may send up to `limit` (0: never told), and their settings probe
  // up to `max` (0: the default's). Packets grow through
  // probes to the largest size the path carries (within the search's
  // step), DATA is never sent larger, and the messages arrive whole.
  struct Case {
    const char* name;
    size_t limit, carries;
    size_t lowest, highest;
    size_t max = 9000;
  };
  const Case cases[] = {
      {"the limit is the path's", 1435, 1435, 1432, 1432},
      {"a narrower path beyond the limit", 9000, 1435, 1435 - 32, 1435},
      {"the limit is reached", 9000, 65535, 9000, 9000},
      {"nothing above the base", 9000, 1200, 1200, 1200},
      {"no limit known", 0, 65535, 1200, 1200},
      {"the settings' maximum", 9000, 65535, 1500, 1500, 0},
  };
  for (const Case& c : cases) {
    Association::Settings settings;
    if (c.max) settings.pmtu.max = c.max;
    Pair p({}, settings);
    size_t largestData = 0, droppedData = 0, probes = 0;
    p.filter = [&](int, std::vector<std::byte>& packet) {
      const bool data = has(packet, kData);
      probes += has(packet, kPad);
      if (packet.size() > c.carries) {
        droppedData += data;
        return false;
      }
      if (data) largestData = std::max(largestData, packet.size());
      return true;
    };
    connect(p);
    if (c.limit) {
      p[0].setPathLimit(c.limit, p.now());
      p[1].setPathLimit(c.limit, p.now());
    }
    p.runFor(10s);
    for (int i = 0; i < 2; ++i) {
      EXPECT_GE(p[i].mtu(), c.lowest) << c.name;
      EXPECT_LE(p[i].mtu(), c.highest) << c.name;
    }
    exchange(p, {200000, 0, 70000, 1, 5000});
    EXPECT_EQ(droppedData, 0u) << c.name;
    EXPECT_EQ(largestData, p[0].mtu()) << c.name;
    EXPECT_EQ(probes == 0, c.limit == 0) << c.name;
    EXPECT_FALSE(p.sink[0].lost() || p.sink[1].lost()) << c.name;
  }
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

TEST(AssociationTest, AResetThatListsNoStreamResetsThemAll) {
  // End 0's request to reset stream 1 reaches end 1 with its list of
  // streams taken out, which means every stream (RFC 6525 4.1).
  Pair p;
  connect(p);
  exchange(p, {10, 20, 30});
  p.filter = [](int from, std::vector<std::byte>& packet) {
    CommonHeader h;
    std::vector<Chunk> chunks;
    std::vector<ReconfigParameter> params;
    if (from != 0 || !readPacket(packet, h, chunks) || chunks.size() != 1 || !readReconfig(chunks[0], params) ||
        params.size() != 1 || params[0].type != kOutgoingResetRequest)
      return true;
    const OutgoingReset all{params[0].requestSequence, params[0].responseSequence, params[0].lastTsn, {}};
    startPacket(packet, h);
    appendReconfig(packet, &all, nullptr);
    finishPacket(packet, false);
    return true;
  };
  p[0].resetStream(1, p.now());
  ASSERT_TRUE(p.run([&] { return !p.sink[1].resets.empty(); }));
  std::vector<uint16_t> every(Association::Settings{}.streams);
  for (size_t s = 0; s < every.size(); ++s) every[s] = uint16_t(s);
  EXPECT_EQ(p.sink[1].resets, every);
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
  // Their RTTs, measured while nothing is in flight, need no ProbeRtt of
  // the path model (the smallest RTT expires between heartbeats).
  Pair p;
  connect(p);
  p.runFor(kHeartbeatInterval * 4);
  size_t heartbeats = 0, acks = 0;
  for (const auto& packet : p.sent[0]) heartbeats += has(packet, kHeartbeat);
  for (const auto& packet : p.sent[1]) acks += has(packet, kHeartbeatAck);
  EXPECT_GE(heartbeats, 2u);
  EXPECT_GE(acks, 2u);
  EXPECT_FALSE(p.sink[0].lost() || p.sink[1].lost());
  for (int i : {0, 1}) EXPECT_NE(p[i].outbound().path().model().state(), PathModel::State::ProbeRtt) << i;
}

TEST(AssociationTest, AHeartbeatsAnswerMeasuresTheRttOnce) {
  // End 0's heartbeats go unanswered on the wire; the test answers one of
  // them, as end 1 would, 400 ms after it left.
  struct Case {
    const char* name;
    int sent;      // heartbeats end 0 sent before the answer
    int answered;  // which of them is answered
    int copies;    // of the answer, 300 ms apart
    int changed;   // the byte of its information altered (0: none)
    bool sample;
  };
  const Case cases[] = {
      {"the answer", 1, 1, 1, 0, true},
      {"the answer and a copy of it", 1, 1, 2, 0, true},
      {"a late answer to a heartbeat sent again since", 2, 1, 1, 0, false},
      {"the answer to the heartbeat sent again", 2, 2, 1, 0, true},
      {"an answer whose nonce is not ours", 1, 1, 1, 11, false},
      {"an answer whose send time is not ours", 1, 1, 1, 19, false},
  };
  for (const Case& c : cases) {
    Pair p;
    connect(p);
    const Duration before = p[0].outbound().path().smoothedRtt();
    ASSERT_GT(before, 0ms);
    p.cut[1] = true;
    std::vector<std::vector<std::byte>> heartbeats;  // their chunks' values
    std::vector<Time> left;
    size_t seen = p.sent[0].size();
    ASSERT_TRUE(p.run([&] {
      for (; seen < p.sent[0].size(); ++seen) {
        CommonHeader h;
        std::vector<Chunk> chunks;
        if (!readPacket(p.sent[0][seen], h, chunks)) continue;
        for (const Chunk& ch : chunks)
          if (ch.type == kHeartbeat) {
            heartbeats.emplace_back(ch.value.begin(), ch.value.end());
            left.push_back(p.now());
          }
      }
      return int(heartbeats.size()) == c.sent;
    }, 2 * kHeartbeatInterval)) << c.name;
    std::vector<std::byte> info = heartbeats[size_t(c.answered - 1)];
    if (c.changed) info[size_t(c.changed)] ^= std::byte(1);
    std::vector<std::byte> answer;
    startPacket(answer, CommonHeader{5000, 5000, read32(p.sent[1].back().data() + 4)});
    appendChunk(answer, kHeartbeatAck, 0, info);
    finishPacket(answer, false);
    p.runFor(400ms - (p.now() - left.back()));
    const Duration rtt = p.now() - left[size_t(c.answered - 1)];
    for (int k = 0; k < c.copies; ++k) {
      if (k > 0) p.runFor(300ms);
      p.inject(0, answer);
    }
    // RFC 6298 2.3.
    EXPECT_EQ(p[0].outbound().path().smoothedRtt(), c.sample ? (7 * before + rtt) / 8 : before) << c.name;
  }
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


// --- a hostile peer
// Packets end 1 gets in end 0's name that no peer keeping to the protocol
// sends. Each is dropped (nothing of it delivered, nothing answered but
// the usual SACKs, and the association carries data both ways after it),
// answered with an ABORT or an ERROR whose cause names the fault, or held
// within the window; the receiving side's bytes stay within the window and
// one message after every packet.

using Bytes = std::vector<std::byte>;

Association::Settings smallWindow() {
  Association::Settings s;
  s.receive.window = 64 * 1024;
  s.receive.maxMessage = 16 * 1024;
  return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes u16(uint16_t v) {
  Bytes b;
  put16(b, v);
  return b;
}
Bytes u32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}
Bytes chunk(uint8_t type, uint8_t flags, const Bytes& value = {}) {
  Bytes b;
  appendChunk(b, type, flags, value);
  return b;
}
// A chunk header with any length, and what follows it.
Bytes rawChunk(uint8_t type, uint16_t length, const Bytes& rest = {}) {
  return cat({{std::byte(type), std::byte(0)}, u16(length), rest});
}
Bytes data(uint32_t tsn, uint16_t stream, uint8_t flags, size_t size, uint16_t ssn = 0) {
  Bytes b;
  const Bytes payload = pattern(size, tsn);
  appendData(b, DataChunk{.tsn = tsn, .stream = stream, .ssn = ssn, .ppid = 53, .unordered = false,
                          .beginning = (flags & kBeginning) != 0, .ending = (flags & kEnding) != 0,
                          .payload = payload});
  return b;
}
Bytes sack(uint32_t cumulative, uint32_t window, std::vector<Reassembly::Gap> gaps = {}) {
  Bytes b;
  appendSack(b, cumulative, window, gaps, {});
  return b;
}
constexpr uint8_t kWhole = kBeginning | kEnding;
// A stream the forged DATA uses, apart from those exchange() uses.
constexpr uint16_t kForged = 7;

// Writes packets to end 1 as end 0 would: its ports, end 1's tag, a right
// checksum.
struct Forge {
  explicit Forge(Pair& pair)
      : p(pair), tag(read32(pair.sent[0].back().data() + 4)), peerTag(read32(pair.sent[1].back().data() + 4)) {}
  Bytes packet(const Bytes& chunks, std::optional<uint32_t> under = {}) const {
    Bytes b;
    startPacket(b, CommonHeader{5000, 5000, under.value_or(tag)});
    b.insert(b.end(), chunks.begin(), chunks.end());
    finishPacket(b, false);
    return b;
  }
  // The TSN end 1 expects next from end 0.
  uint32_t next() const { return p[0].outbound().lastTsn() + 1; }
  // End 1's TSNs that end 0 has acknowledged.
  uint32_t acked() const { return p[1].outbound().cumulativeAck(); }
  Pair& p;
  uint32_t tag;      // end 1's
  uint32_t peerTag;  // end 0's
};

enum class Expect { Dropped, Aborted, Errored, Bounded, Ended };

struct Hostile {
  const char* name;
  std::function<std::vector<Bytes>(const Forge&)> packets;
  Expect expect;
  uint16_t cause = 0;  // of the ABORT or ERROR
};

// The causes of the ABORT and ERROR chunks in what `from` sent since `since`.
std::vector<std::pair<uint8_t, uint16_t>> answers(Pair& p, int from, size_t since) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  for (size_t i = since; i < p.sent[from].size(); ++i) {
    CommonHeader h;
    std::vector<Chunk> chunks;
    if (!readPacket(p.sent[from][i], h, chunks)) continue;
    for (const Chunk& c : chunks) {
      if (c.type != kAbort && c.type != kError) continue;
      std::vector<Parameter> causes;
      EXPECT_TRUE(readParameters(c.value, causes) && !causes.empty());
      out.emplace_back(c.type, causes.empty() ? 0 : causes[0].type);
    }
  }
  return out;
}

TEST(AssociationTest, AReceiveWindowClaimOfFourGigabytesIsHeldToThePath) {
  // Between the true SACKs of end 0, forged ones that claim an a_rwnd of
  // 4 GiB: what end 1 has in flight stays within its path's window (a
  // tail-loss probe past it aside), its buffer within its bound, and the
  // messages arrive whole.
  const Association::Settings settings;
  Pair p({}, settings);
  connect(p);
  const Forge f(p);
  const size_t count = 16;
  for (size_t i = 0; i < count; ++i) p.queue(1, 1, 53, pattern(200000, uint32_t(i)));
  size_t most = 0;
  const Time until = p.now() + 60s;
  while (p.sink[0].messages.size() < count && p.now() < until) {
    p.runFor(1ms);
    p.inject(1, f.packet(sack(f.acked(), 0xffffffff)));
    const PathControl& path = p[1].outbound().path();
    ASSERT_LE(path.inFlight(), path.window() + settings.mtu);
    ASSERT_LE(p[1].buffered(), settings.send.maxBuffer);
    most = std::max(most, path.inFlight());
  }
  ASSERT_EQ(p.sink[0].messages.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(p.sink[0].messages[i].bytes == pattern(200000, uint32_t(i))) << i;
  EXPECT_GT(most, 64u * 1024);  // the window did open
  EXPECT_EQ(p[1].state(), State::Established);
}

TEST(AssociationTest, AClosedWindowIsProbedUntilItOpens) {
  // End 0 stops reading: a SACK says its window is closed, and while it
  // stays closed end 0 either refuses what end 1 sends (drops the DATA and
  // answers with the same closed window) or takes the chunks and still
  // says its window is closed. Then it reads again, and the SACK that
  // would say so is lost (only end 1's next probe finds the window open)
  // or reaches end 1, which then sends a refused probe again first.
  // While closed, end 1 sends one DATA chunk at a time, the first an RTO
  // after the window closed, the others further and further apart, and it
  // does not take the peer's silence between them for a lost peer (end 0
  // sends no heartbeats of its own that would break the silence). A probe
  // asks for an answer at once, and one that is refused is not a loss: no
  // timeout, no tail-loss probe, no chunk declared lost, and the window
  // stays as it was.
  struct Case {
    const char* name;
    bool refused;
    Duration closed;
    bool update = false;  // the SACK that says the window opened arrives
    Duration lose{0};     // the first probe this long after it closed is lost (0: none)
  };
  const Case cases[] = {
      {"probes refused, closed for 10 s", true, 10s},
      {"probes taken, closed for 10 s", false, 10s},
      {"probes refused, closed for 3 minutes", true, 180s},
      {"probes taken, closed for 3 minutes", false, 180s},
      {"probes refused, closed for 10 s, the window update arrives", true, 10s, true},
      {"probes taken, closed for 10 s, the window update arrives", false, 10s, true},
      {"probes refused, closed for 3 minutes, one lost after 100 s", true, 180s, false, 100s},
  };
  Association::Settings quiet;
  quiet.heartbeatInterval = 1h;
  for (const Case& c : cases) {
    Pair p({}, quiet, {});
    connect(p);
    p.runFor(1s);
    const Forge f(p);
    bool closed = true, lost = false;
    Time closedAt{};
    std::vector<Time> probes;  // DATA packets end 1 sent while the window was closed
    std::optional<uint32_t> firstTsn;  // of the first DATA end 1 sent after it opened
    p.filter = [&](int from, Bytes& packet) {
      if (!closed) {
        CommonHeader h;
        std::vector<Chunk> chunks;
        if (from == 1 && !firstTsn && has(packet, kData) && readPacket(packet, h, chunks))
          for (const Chunk& ch : chunks)
            if (ch.type == kData && !firstTsn) firstTsn = read32(ch.value.data());
        return true;
      }
      if (from == 1 && has(packet, kData)) {
        probes.push_back(p.now());
        EXPECT_EQ(chunkTypes(packet), std::vector<uint8_t>{kData}) << c.name;
        CommonHeader h;
        std::vector<Chunk> chunks;
        EXPECT_TRUE(readPacket(packet, h, chunks) && (chunks[0].flags & kImmediate)) << c.name;
        if (c.lose > 0s && !lost && p.now() - closedAt >= c.lose) {
          lost = true;
          return false;
        }
        if (c.refused) {
          p.post(1, f.packet(sack(f.acked(), 0)));
          return false;
        }
      }
      if (from == 0) {
        CommonHeader h;
        std::vector<Chunk> chunks;
        if (readPacket(packet, h, chunks))
          for (const Chunk& ch : chunks)
            if (ch.type == kSack) std::fill_n(packet.begin() + (ch.value.data() - packet.data()) + 4, 4, std::byte(0));
        finishPacket(packet, false);
      }
      return true;
    };
    p.inject(1, f.packet(sack(f.acked(), 0)));
    closedAt = p.now();
    const PathControl& path = p[1].outbound().path();
    const Duration rto = path.rto();
    const size_t window = path.window();
    const size_t count = 4;
    for (size_t i = 0; i < count; ++i) p.queue(1, 1, 53, pattern(30000, uint32_t(i)));
    p.runFor(c.closed);
    closed = false;
    ASSERT_GE(probes.size(), 2u) << c.name;
    EXPECT_GE(probes[0] - closedAt, rto) << c.name;
    // One at an RTO, each later one twice as long after the one before, but
    // three at least within the silence limit that ends the association.
    const Duration most = kPeerSilenceLimit / 3;
    size_t expected = 0;
    for (Duration at = rto, step = rto; at <= c.closed; step = std::min(2 * step, most), at += step) ++expected;
    EXPECT_LE(probes.size(), expected + 1) << c.name;
    for (size_t i = 1; i < probes.size(); ++i) EXPECT_LE(probes[i] - probes[i - 1], most + 1ms) << c.name << i;
    EXPECT_EQ(path.counts().timeouts, 0u) << c.name;
    EXPECT_EQ(path.counts().probes, 0u) << c.name;
    EXPECT_GE(path.window(), window) << c.name;
    const uint32_t unacked = f.acked() + 1;
    if (c.update) p.post(1, f.packet(sack(f.acked(), 1 << 20)));
    ASSERT_TRUE(p.run([&] { return p.sink[0].messages.size() == count; }, 120s)) << c.name;
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(p.sink[0].messages[i].bytes == pattern(30000, uint32_t(i))) << c.name;
    EXPECT_FALSE(p.sink[1].lost() || p.sink[0].lost()) << c.name;
    EXPECT_EQ(path.counts().lost, 0u) << c.name;
    EXPECT_EQ(firstTsn, unacked) << c.name;
  }
}

TEST(AssociationTest, TheIBitIsAnsweredAtOnce) {
  // A lone in-order DATA waits for the delayed SACK, unless it asks.
  for (const bool immediate : {false, true}) {
    Pair p;
    connect(p);
    p.runFor(1s);
    const Forge f(p);
    Bytes b;
    const Bytes payload = pattern(100, 1);
    appendData(b, DataChunk{.tsn = f.next(), .stream = kForged, .ppid = 53, .beginning = true, .ending = true,
                            .immediate = immediate, .payload = payload});
    const size_t before = p.sent[1].size();
    p.inject(1, f.packet(b));
    ASSERT_EQ(p.sink[1].messages.size(), 1u);
    bool sacked = false;
    for (size_t i = before; i < p.sent[1].size(); ++i) sacked |= has(p.sent[1][i], kSack);
    EXPECT_EQ(sacked, immediate) << "I bit " << immediate;
  }
}

TEST(AssociationTest, HeldAcknowledgementsCoverTheirBatch) {
  // Packets of one DATA chunk each, read as one batch: unheld, a SACK every
  // second packet; held, one every heldAckPackets (16) and one for the rest
  // when the hold ends, while a lone packet still waits for the delayed
  // SACK and a gap is answered at once, packet by packet.
  struct Case {
    const char* name;
    bool hold;
    uint32_t packets;
    uint32_t missing;  // the index of a TSN never sent; packets: none
    size_t inBatch, atRelease, later;  // SACKs sent
  };
  const Case cases[] = {
      {"unheld", false, 20, 20, 10, 0, 0},
      {"held", true, 20, 20, 1, 1, 0},
      {"held, exactly the limit", true, 16, 16, 1, 0, 0},
      {"held, a lone packet", true, 1, 1, 0, 0, 1},
      {"held, a gap", true, 7, 3, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    connect(p);
    p.runFor(1s);
    const Forge f(p);
    const uint32_t next = f.next();
    auto sacksSince = [&](size_t from) {
      size_t n = 0;
      for (size_t i = from; i < p.sent[1].size(); ++i) n += has(p.sent[1][i], kSack);
      return n;
    };
    const size_t before = p.sent[1].size();
    if (c.hold) p[1].holdAcks(true, p.now());
    for (uint32_t k = 0; k < c.packets; ++k)
      if (k != c.missing) p.inject(1, f.packet(data(next + k, kForged, kWhole, 100, uint16_t(k))));
    EXPECT_EQ(sacksSince(before), c.inBatch);
    const size_t released = p.sent[1].size();
    if (c.hold) p[1].holdAcks(false, p.now());
    p.runFor(0s);  // collects what the release sent
    EXPECT_EQ(sacksSince(released), c.atRelease);
    const size_t after = p.sent[1].size();
    p.runFor(50ms);
    EXPECT_EQ(sacksSince(after), c.later);
  }
}

TEST(AssociationTest, ASackListsWhatFitsInItsPacket) {
  // Every other TSN missing, then some of those received sent again: the
  // SACK lists every gap block that fits in the packet, then duplicates in
  // the room left.
  struct Case {
    size_t mtu, blocks, duplicates;
    size_t listedBlocks, listedDuplicates;
  };
  const Case cases[] = {
      {1200, 100, 10, 100, 10},  // all of them
      {1200, 400, 5, 293, 0},    // (1200 - 12 - 16) / 4 entries
      {1200, 280, 20, 280, 13},
      {600, 200, 0, 143, 0},
  };
  for (const Case& c : cases) {
    Association::Settings settings;
    settings.mtu = c.mtu;
    Pair p({}, settings);
    connect(p);
    const Forge f(p);
    const uint32_t next = f.next();
    for (uint16_t k = 1; k <= c.blocks; ++k)
      p.inject(1, f.packet(data(next + 2 * k, kForged, kWhole, 1, uint16_t(2 * k))));
    Bytes again;
    for (uint16_t k = 1; k <= c.duplicates; ++k) {
      const Bytes d = data(next + 2 * k, kForged, kWhole, 1, uint16_t(2 * k));
      again.insert(again.end(), d.begin(), d.end());
    }
    if (!again.empty()) p.inject(1, f.packet(again));
    const Bytes& last = p.sent[1].back();
    EXPECT_LE(last.size(), c.mtu);
    CommonHeader h;
    std::vector<Chunk> chunks;
    ASSERT_TRUE(readPacket(last, h, chunks));
    ASSERT_EQ(chunks.back().type, kSack) << c.blocks;
    const std::optional<Sack> sack = readSack(chunks.back());
    ASSERT_TRUE(sack);
    EXPECT_EQ(sack->gapCount(), c.listedBlocks) << c.mtu << " " << c.blocks;
    EXPECT_EQ(sack->duplicates.size() / 4, c.listedDuplicates) << c.mtu << " " << c.blocks;
    EXPECT_EQ(sack->gapStart(0), 3) << c.blocks;  // from the cumulative TSN, next - 1
  }
}

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostilePeerTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostilePeerTest, IsDroppedOrAnswered) {
  const Hostile& h = GetParam();
  const Association::Settings settings = smallWindow();
  Pair p({}, settings);
  connect(p);
  exchange(p, {100, 3000});
  const Forge f(p);
  const size_t messages = p.sink[1].messages.size(), held = p[1].held(), sent = p.sent[1].size();
  for (const Bytes& packet : h.packets(f)) {
    p.inject(1, packet);
    ASSERT_LE(p[1].held(), settings.receive.window + settings.receive.maxMessage);
  }
  const auto said = answers(p, 1, sent);
  switch (h.expect) {
    case Expect::Dropped:
    case Expect::Errored:
      EXPECT_EQ(p[1].state(), State::Established);
      EXPECT_EQ(p.sink[1].messages.size(), messages);
      EXPECT_EQ(p[1].held(), held);
      if (h.expect == Expect::Dropped)
        EXPECT_TRUE(said.empty());
      else
        EXPECT_EQ(said, (std::vector<std::pair<uint8_t, uint16_t>>{{kError, h.cause}}));
      exchange(p, {10, 5000});
      break;
    case Expect::Bounded:
      EXPECT_EQ(p[1].state(), State::Established);
      EXPECT_TRUE(said.empty());
      EXPECT_LE(p[1].held(), settings.receive.window);
      EXPECT_GT(p[1].held(), settings.receive.window / 2);  // it did fill
      break;
    case Expect::Aborted:
      EXPECT_EQ(said, (std::vector<std::pair<uint8_t, uint16_t>>{{kAbort, h.cause}}));
      EXPECT_EQ(p[1].state(), State::Ended);
      EXPECT_TRUE(p.sink[1].lost());
      break;
    case Expect::Ended:
      EXPECT_TRUE(said.empty());
      EXPECT_EQ(p.sent[1].size(), sent);
      EXPECT_EQ(p[1].state(), State::Ended);
      EXPECT_TRUE(p.sink[1].lost());
      EXPECT_EQ(p.sink[1].messages.size(), messages);
      break;
  }
  // What end 1 sent went under end 0's tag, a packet at a time.
  for (size_t i = sent; i < p.sent[1].size(); ++i) {
    EXPECT_EQ(read32(p.sent[1][i].data() + 4), f.peerTag);
    EXPECT_LE(p.sent[1][i].size(), settings.mtu);
  }
}

std::vector<Bytes> one(Bytes b) { return {std::move(b)}; }

INSTANTIATE_TEST_SUITE_P(
    Malformed, HostilePeerTest,
    ::testing::Values(
        // Lengths.
        Hostile{"a packet shorter than its header",
                [](const Forge& f) {
                  Bytes b = f.packet(chunk(kCookieAck, 0));
                  b.resize(10);
                  return one(b);
                },
                Expect::Dropped},
        Hostile{"a chunk length below its header",
                [](const Forge& f) { return one(f.packet(rawChunk(kData, 2, data(f.next(), kForged, kWhole, 8)))); },
                Expect::Dropped},
        Hostile{"a chunk length past the packet",
                [](const Forge& f) { return one(f.packet(cat({rawChunk(kData, 200), u32(f.next()), u32(0), u32(53)}))); },
                Expect::Dropped},
        Hostile{"a checksum that does not match",
                [](const Forge& f) {
                  Bytes b = f.packet(data(f.next(), kForged, kWhole, 10));
                  b[8] ^= std::byte(1);
                  return one(b);
                },
                Expect::Dropped},
        Hostile{"DATA shorter than its header",
                [](const Forge& f) { return one(f.packet(chunk(kData, kWhole, u32(f.next())))); },
                Expect::Aborted, kProtocolViolation},
        Hostile{"DATA without user data",
                [](const Forge& f) { return one(f.packet(data(f.next(), kForged, kWhole, 0))); },
                Expect::Aborted, kNoUserData},
        Hostile{"a SACK whose length disagrees with its counts",
                [](const Forge& f) { return one(f.packet(chunk(kSack, 0, cat({u32(f.acked()), u32(65536), u16(2), u16(0), u32(0x00010002)})))); },
                Expect::Aborted, kProtocolViolation},
        Hostile{"a FORWARD-TSN of a ragged length",
                [](const Forge& f) { return one(f.packet(chunk(kForwardTsn, 0, cat({u32(f.next()), u16(1)})))); },
                Expect::Aborted, kProtocolViolation},
        Hostile{"a SHUTDOWN of a wrong length",
                [](const Forge& f) { return one(f.packet(chunk(kShutdown, 0, cat({u32(f.acked()), u32(0)})))); },
                Expect::Aborted, kProtocolViolation},
        Hostile{"a RE-CONFIG whose parameter is cut short",
                [](const Forge& f) { return one(f.packet(chunk(kReconfig, 0, cat({u16(kOutgoingResetRequest), u16(10), u32(1), u16(0)})))); },
                Expect::Dropped},
        // The windows.
        Hostile{"a SACK of TSNs never sent",
                [](const Forge& f) { return one(f.packet(sack(f.acked() + 100, 65536))); },
                Expect::Aborted, kProtocolViolation},
        Hostile{"gap blocks past the TSNs sent",
                [](const Forge& f) { return one(f.packet(sack(f.acked(), 65536, {{2, 3}, {10, 5000}}))); },
                Expect::Aborted, kProtocolViolation},
        Hostile{"a TSN far ahead of the window",
                [](const Forge& f) { return one(f.packet(data(f.next() + (1u << 20), kForged, kWhole, 100))); },
                Expect::Dropped},
        Hostile{"a TSN half the number space behind",
                [](const Forge& f) { return one(f.packet(data(f.next() - 0x7fffffffu, kForged, kWhole, 100))); },
                Expect::Dropped},
        Hostile{"DATA on a stream the association does not have",
                [](const Forge& f) { return one(f.packet(data(f.next(), 1024, kWhole, 10))); },
                Expect::Aborted, kInvalidStream},
        Hostile{"more DATA out of order than the window holds",
                [](const Forge& f) {
                  std::vector<Bytes> out;
                  for (uint32_t i = 1; i <= 100; ++i)
                    out.push_back(f.packet(data(f.next() + i, kForged, kWhole, 1000, uint16_t(i))));
                  return out;
                },
                Expect::Bounded},
        Hostile{"a message that never ends",
                [](const Forge& f) {
                  std::vector<Bytes> out;
                  for (uint32_t i = 0; i < 100; ++i)
                    out.push_back(f.packet(data(f.next() + i, kForged, i == 0 ? kBeginning : 0, 1000)));
                  return out;
                },
                Expect::Aborted, kProtocolViolation},
        Hostile{"fragments that contradict the message they continue",
                [](const Forge& f) {
                  return std::vector<Bytes>{f.packet(data(f.next() + 1, kForged, kBeginning, 100)),
                                            f.packet(data(f.next() + 2, kForged + 1, kEnding, 100))};
                },
                Expect::Aborted, kProtocolViolation},
        // Tags.
        Hostile{"a wrong verification tag",
                [](const Forge& f) { return one(f.packet(data(f.next(), kForged, kWhole, 10), f.tag ^ 0x100)); },
                Expect::Dropped},
        Hostile{"an ABORT under a wrong tag",
                [](const Forge& f) { return one(f.packet(chunk(kAbort, 0), f.tag + 1)); },
                Expect::Dropped},
        Hostile{"an ABORT with the T bit under the receiver's own tag",
                [](const Forge& f) { return one(f.packet(chunk(kAbort, kTagReflected))); },
                Expect::Dropped},
        Hostile{"an INIT under a tag that is not zero",
                [](const Forge& f) {
                  Bytes init;
                  appendInit(init, kInit, InitParameters{0x5eed, 65536, 16, 16, 1, false});
                  return one(f.packet(init));
                },
                Expect::Dropped},
        Hostile{"a COOKIE-ECHO whose cookie does not verify",
                [](const Forge& f) { return one(f.packet(chunk(kCookieEcho, 0, pattern(69, 3)))); },
                Expect::Dropped},
        // Chunks we do not know.
        Hostile{"an unknown chunk that says stop, then DATA",
                [](const Forge& f) { return one(f.packet(cat({chunk(0x3f, 0, u32(1)), data(f.next(), kForged, kWhole, 10)}))); },
                Expect::Dropped},
        Hostile{"an unknown chunk that says stop and report, then DATA",
                [](const Forge& f) { return one(f.packet(cat({chunk(0x7f, 0, u32(1)), data(f.next(), kForged, kWhole, 10)}))); },
                Expect::Errored, kUnrecognizedChunk},
        Hostile{"a packet of tiny unknown chunks that say skip and report",
                [](const Forge& f) {
                  Bytes chunks;
                  for (int i = 0; i < 290; ++i) chunks = cat({chunks, chunk(0xc1, 0)});
                  return one(f.packet(chunks));
                },
                Expect::Errored, kUnrecognizedChunk},
        // After an ABORT.
        Hostile{"DATA after an ABORT in the same packet",
                [](const Forge& f) { return one(f.packet(cat({chunk(kAbort, 0), data(f.next(), kForged, kWhole, 10)}))); },
                Expect::Ended},
        Hostile{"packets after an ABORT",
                [](const Forge& f) {
                  return std::vector<Bytes>{f.packet(chunk(kAbort, 0)), f.packet(data(f.next(), kForged, kWhole, 10)),
                                            f.packet(chunk(kHeartbeat, 0, cat({u16(1), u16(8), u32(7)}))),
                                            f.packet(sack(f.acked() + 100, 65536))};
                },
                Expect::Ended}),
    caseName);


// A passive end (end 1 waits, nothing travels on the wire) and a forged
// peer that connects to it: the INITs it must not answer, and the cookies
// it must not take.

constexpr uint32_t kForgedTag = 0x5eed;

Bytes initPacket(uint32_t under, uint32_t tag, uint16_t outbound, uint16_t inbound, bool bundled = false,
                 uint32_t window = 65536) {
  Bytes b;
  startPacket(b, CommonHeader{5000, 5000, under});
  appendInit(b, kInit, InitParameters{tag, window, outbound, inbound, 1, false});
  if (bundled) appendChunk(b, kCookieAck, 0);
  finishPacket(b, false);
  return b;
}

// The INIT-ACKs `from` sent since `since`.
std::vector<Bytes> initAcks(Pair& p, int from, size_t since = 0) {
  std::vector<Bytes> out;
  for (size_t i = since; i < p.sent[from].size(); ++i)
    if (chunkTypes(p.sent[from][i]) == std::vector<uint8_t>{kInitAck}) out.push_back(p.sent[from][i]);
  return out;
}

TEST(AssociationTest, InitsThatAreRefused) {
  enum class Answer { InitAck, Abort, Nothing };
  struct Case {
    const char* name;
    Bytes packet;
    Answer answer;
  };
  const Case cases[] = {
      {"a valid INIT", initPacket(0, kForgedTag, 16, 16), Answer::InitAck},
      {"a zero initiate tag", initPacket(0, 0, 16, 16), Answer::Nothing},
      {"zero outbound streams", initPacket(0, kForgedTag, 0, 16), Answer::Abort},
      {"zero inbound streams", initPacket(0, kForgedTag, 16, 0), Answer::Abort},
      {"an a_rwnd below a packet", initPacket(0, kForgedTag, 16, 16, false, 1499), Answer::Abort},
      {"under a verification tag that is not zero", initPacket(kForgedTag, kForgedTag, 16, 16), Answer::Nothing},
      {"bundled with another chunk", initPacket(0, kForgedTag, 16, 16, true), Answer::Nothing},
  };
  for (const Case& c : cases) {
    Pair p;
    p.cut[0] = p.cut[1] = true;
    p.inject(1, c.packet);
    const auto acks = initAcks(p, 1);
    const auto said = answers(p, 1, 0);
    switch (c.answer) {
      case Answer::InitAck:
        EXPECT_EQ(acks.size(), 1u) << c.name;
        EXPECT_EQ(p.sent[1].size(), 1u) << c.name;
        break;
      case Answer::Abort:
        EXPECT_EQ(said, (std::vector<std::pair<uint8_t, uint16_t>>{{kAbort, kInvalidParameter}})) << c.name;
        EXPECT_EQ(p.sent[1].size(), 1u) << c.name;
        break;
      case Answer::Nothing:
        EXPECT_TRUE(p.sent[1].empty()) << c.name;
        break;
    }
    // An answer goes under the INIT's tag, the T bit clear.
    for (const Bytes& out : p.sent[1]) {
      EXPECT_EQ(read32(out.data() + 4), kForgedTag) << c.name;
      EXPECT_EQ(uint8_t(out[kCommonHeader + 1]) & kTagReflected, 0) << c.name;
    }
    EXPECT_EQ(p[1].state(), State::Closed) << c.name;
    EXPECT_TRUE(p.sink[1].notices.empty()) << c.name;
  }
  // An established association keeps its state whatever it answers.
  for (const Case& c : cases) {
    Pair p;
    connect(p);
    p.inject(1, c.packet);
    EXPECT_EQ(p[1].state(), State::Established) << c.name;
    exchange(p, {10});
  }
}

TEST(AssociationTest, CookiesThatAreNotTaken) {
  enum class Answer { CookieAck, StaleCookie, Nothing };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    Duration wait = 0s;       // before the COOKIE-ECHO
    bool wrongTag = false;    // of its packet
    bool otherEnds = false;   // a cookie the other end signed
    Answer answer = Answer::Nothing;
  };
  const Association::Settings settings;
  const Case cases[] = {
      {"the cookie as it came", [](Bytes&) {}, 0s, false, false, Answer::CookieAck},
      {"a bit of its state changed", [](Bytes& c) { c[10] ^= std::byte(1); }},
      {"a bit of its signature changed", [](Bytes& c) { c.back() ^= std::byte(0x80); }},
      {"cut short", [](Bytes& c) { c.pop_back(); }},
      {"a byte longer", [](Bytes& c) { c.push_back(std::byte(0)); }},
      {"empty", [](Bytes& c) { c.clear(); }},
      {"signed by another association", [](Bytes&) {}, 0s, false, true},
      {"echoed under a wrong tag", [](Bytes&) {}, 0s, true},
      {"expired", [](Bytes&) {}, settings.cookieLifetime + 1s, false, false, Answer::StaleCookie},
      {"echoed just before it expires", [](Bytes&) {}, settings.cookieLifetime - 1s, false, false,
       Answer::CookieAck},
  };
  for (const Case& c : cases) {
    Pair p;
    p.cut[0] = p.cut[1] = true;
    p.inject(1, initPacket(0, kForgedTag, 16, 16));
    if (c.otherEnds) p.inject(0, initPacket(0, kForgedTag, 16, 16));
    uint32_t tag = 0;  // end 1's, from its INIT-ACK
    Bytes cookie;
    for (int end : {1, c.otherEnds ? 0 : 1}) {
      const auto acks = initAcks(p, end);
      ASSERT_EQ(acks.size(), 1u) << c.name;
      CommonHeader h;
      std::vector<Chunk> chunks;
      ASSERT_TRUE(readPacket(acks[0], h, chunks)) << c.name;
      const std::optional<Init> init = readInit(chunks[0]);
      ASSERT_TRUE(init) << c.name;
      if (end == 1) tag = init->tag;
      cookie.assign(init->cookie.begin(), init->cookie.end());
    }
    c.change(cookie);
    p.runFor(c.wait);
    const size_t sent = p.sent[1].size();
    Bytes echo;
    startPacket(echo, CommonHeader{5000, 5000, c.wrongTag ? tag ^ 0x10 : tag});
    appendChunk(echo, kCookieEcho, 0, cookie);
    finishPacket(echo, false);
    p.inject(1, echo);
    const auto said = answers(p, 1, sent);
    switch (c.answer) {
      case Answer::CookieAck:
        EXPECT_TRUE(p.sink[1].connected()) << c.name;
        EXPECT_EQ(p[1].state(), State::Established) << c.name;
        break;
      case Answer::StaleCookie:
        EXPECT_EQ(said, (std::vector<std::pair<uint8_t, uint16_t>>{{kError, kStaleCookie}})) << c.name;
        EXPECT_EQ(p[1].state(), State::Closed) << c.name;
        break;
      case Answer::Nothing:
        EXPECT_EQ(p.sent[1].size(), sent) << c.name;
        EXPECT_EQ(p[1].state(), State::Closed) << c.name;
        EXPECT_TRUE(p.sink[1].notices.empty()) << c.name;
        break;
    }
  }
}

}  // namespace
}  // namespace rtc::sctp
