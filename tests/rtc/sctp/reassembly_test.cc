// The receiving side of an association: DATA chunks in, messages and what
// to acknowledge out.
#include "sctp/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace rtc::sctp {
namespace {

using Verdict = Reassembly::Verdict;

struct Message {
  uint16_t stream;
  uint32_t ppid;
  std::string bytes;
  bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "{" << m.stream << ", " << m.ppid << ", \"" << m.bytes << "\"}";
}

// Fragment flags.
constexpr int B = 1, E = 2, U = 4;
constexpr int Whole = B | E;

struct Chunk {
  uint32_t tsn;
  uint16_t stream;
  uint16_t ssn;
  int flags;
  std::string bytes;
  uint32_t ppid = 51;
};

// A Reassembly and the messages it delivered.
struct Receiver {
  explicit Receiver(uint32_t initialTsn = 1, Reassembly::Settings s = {}) : r(s, initialTsn) {}

  Verdict feed(const Chunk& c) {
    DataChunk d;
    d.tsn = c.tsn;
    d.stream = c.stream;
    d.ssn = c.ssn;
    d.ppid = c.ppid;
    d.unordered = c.flags & U;
    d.beginning = c.flags & B;
    d.ending = c.flags & E;
    d.payload = std::as_bytes(std::span(c.bytes));
    return r.onData(d, deliver);
  }
  std::vector<Verdict> feed(const std::vector<Chunk>& chunks) {
    std::vector<Verdict> out;
    for (const Chunk& c : chunks) out.push_back(feed(c));
    return out;
  }
  std::vector<Reassembly::Gap> gaps() const {
    std::vector<Reassembly::Gap> out;
    r.gaps(out);
    return out;
  }
  std::vector<uint32_t> duplicates() {
    std::vector<uint32_t> out;
    r.takeDuplicates(out);
    return out;
  }

  Reassembly r;
  std::vector<Message> got;
  Reassembly::Deliver deliver = [this](uint16_t stream, uint32_t ppid, std::span<const std::byte> b) {
    got.push_back({stream, ppid, std::string(reinterpret_cast<const char*>(b.data()), b.size())});
  };
};

std::vector<std::pair<uint16_t, uint16_t>> pairs(const std::vector<Reassembly::Gap>& gaps) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (auto g : gaps) out.emplace_back(g.start, g.end);
  return out;
}

// Three messages on two streams, as a sender would number them.
std::vector<Chunk> sampleFlow(uint32_t first) {
  return {
      {first + 0, 1, 0, B, "he"},     {first + 1, 1, 0, 0, "ll"},  {first + 2, 1, 0, E, "o"},
      {first + 3, 2, 0, Whole, "x"},  {first + 4, 1, 1, B, "wor"}, {first + 5, 1, 1, E, "ld"},
      {first + 6, 2, 7, Whole | U, "u"},
  };
}

TEST(ReassemblyTest, EveryArrivalOrderDeliversTheSameMessagesInStreamOrder) {
  // Orders of the seven chunks of sampleFlow(): in order, reversed, holes
  // filled last, and every fragment of a message before its beginning.
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {1, 2, 3, 4, 5, 6, 0},
      {0, 2, 4, 6, 1, 3, 5}, {5, 3, 1, 6, 4, 2, 0}, {3, 6, 5, 4, 0, 2, 1},
  };
  for (uint32_t first : {1u, 0xfffffffdu}) {  // also across the TSN wrap
    for (const auto& order : orders) {
      SCOPED_TRACE(testing::Message() << "first " << first << ", order " << order[0] << order[1] << order[2]);
      const auto flow = sampleFlow(first);
      Receiver rx(first);
      for (int i : order) ASSERT_EQ(rx.feed(flow[i]), Verdict::Accepted);
      // Per stream in SSN order; the unordered one anywhere.
      std::vector<Message> stream1, others;
      for (const auto& m : rx.got) (m.stream == 1 ? stream1 : others).push_back(m);
      EXPECT_EQ(stream1, (std::vector<Message>{{1, 51, "hello"}, {1, 51, "world"}}));
      std::sort(others.begin(), others.end(), [](auto& a, auto& b) { return a.bytes < b.bytes; });
      EXPECT_EQ(others, (std::vector<Message>{{2, 51, "u"}, {2, 51, "x"}}));
      EXPECT_EQ(rx.r.cumulativeTsn(), first + 6);
      EXPECT_TRUE(rx.gaps().empty());
      EXPECT_EQ(rx.r.held(), 0u);
      EXPECT_EQ(rx.r.receiveWindow(), Reassembly::Settings{}.window);
    }
  }
}

TEST(ReassemblyTest, DeliversAsSoonAsAllowed) {
  // TSN 1 (stream 1's first message) is missing: what may go before it?
  Receiver rx;
  EXPECT_EQ(rx.feed({2, 1, 1, Whole, "s1-1"}), Verdict::Accepted);      // waits for SSN 0
  EXPECT_EQ(rx.feed({3, 2, 0, Whole | U, "u"}), Verdict::Accepted);     // unordered: at once
  EXPECT_EQ(rx.feed({4, 3, 0, B, "s3-"}), Verdict::Accepted);
  EXPECT_EQ(rx.feed({5, 3, 0, E, "0"}), Verdict::Accepted);             // next on stream 3: at once
  EXPECT_EQ(rx.feed({6, 2, 0, B | U, "un"}), Verdict::Accepted);
  EXPECT_EQ(rx.feed({7, 2, 0, E | U, "ordered"}), Verdict::Accepted);   // unordered, whole
  EXPECT_EQ(rx.got, (std::vector<Message>{{2, 51, "u"}, {3, 51, "s3-0"}, {2, 51, "unordered"}}));
  EXPECT_EQ(rx.r.held(), 4u);  // "s1-1"
  rx.got.clear();
  EXPECT_EQ(rx.feed({1, 1, 0, Whole, "s1-0"}), Verdict::Accepted);
  EXPECT_EQ(rx.got, (std::vector<Message>{{1, 51, "s1-0"}, {1, 51, "s1-1"}}));
  EXPECT_EQ(rx.r.cumulativeTsn(), 7u);
  EXPECT_EQ(rx.r.held(), 0u);
}

TEST(ReassemblyTest, OrderedDeliveryFollowsTheSsnAcrossItsWrap) {
  for (bool reversed : {false, true}) {
    Receiver rx;
    // SSNs 0 .. 65535 then 0, 1 again on stream 4, single chunks; the last
    // four arrive in order or reversed.
    for (uint32_t i = 0; i < 65534; ++i) ASSERT_EQ(rx.feed({1 + i, 4, uint16_t(i), Whole, "a"}), Verdict::Accepted);
    rx.got.clear();
    std::vector<Chunk> tail = {{65535, 4, 65534, Whole, "w"},
                               {65536, 4, 65535, Whole, "x"},
                               {65537, 4, 0, Whole, "y"},
                               {65538, 4, 1, Whole, "z"}};
    if (reversed) std::reverse(tail.begin(), tail.end());
    for (const auto& c : tail) ASSERT_EQ(rx.feed(c), Verdict::Accepted);
    std::string order;
    for (const auto& m : rx.got) order += m.bytes;
    EXPECT_EQ(order, "wxyz");
  }
}

TEST(ReassemblyTest, TheFirstFragmentsPpidCounts) {
  Receiver rx;
  rx.feed({1, 0, 0, B, "ab", 53});
  rx.feed({2, 0, 0, 0, "cd", 0});
  rx.feed({3, 0, 0, E, "e", 51});
  EXPECT_EQ(rx.got, (std::vector<Message>{{0, 53, "abcde"}}));
}

TEST(ReassemblyTest, AWholeChunkInOrderIsDeliveredFromThePacket) {
  Receiver rx;
  const std::string packet = "payload";
  const void* seen = nullptr;
  rx.deliver = [&](uint16_t, uint32_t, std::span<const std::byte> b) { seen = b.data(); };
  rx.feed({1, 0, 0, Whole, packet});
  DataChunk d;
  d.tsn = 2;
  d.ssn = 1;
  d.beginning = d.ending = true;
  d.payload = std::as_bytes(std::span(packet));
  ASSERT_EQ(rx.r.onData(d, rx.deliver), Verdict::Accepted);
  EXPECT_EQ(seen, packet.data());
}

TEST(ReassemblyTest, DuplicatesAreReportedOnceEachAndCapped) {
  Reassembly::Settings s;
  s.maxDuplicates = 3;
  Receiver rx(100, s);
  rx.feed({100, 0, 0, Whole, "a"});
  rx.feed({101, 0, 1, Whole, "b"});
  rx.feed({105, 0, 5, Whole, "f"});  // held out of order
  struct Case {
    uint32_t tsn;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {100, Verdict::Duplicate}, {100, Verdict::Duplicate},  // twice, listed once
      {105, Verdict::Duplicate},                             // held above the cumulative TSN
      {99, Verdict::Duplicate},                              // before the first TSN
      {101, Verdict::Duplicate},                             // past the cap: not listed
      {104, Verdict::Accepted},
  };
  for (const auto& c : cases) EXPECT_EQ(rx.feed({c.tsn, 0, uint16_t(c.tsn - 100), Whole, "z"}), c.verdict) << c.tsn;
  EXPECT_EQ(rx.duplicates(), (std::vector<uint32_t>{100, 105, 99}));
  EXPECT_TRUE(rx.duplicates().empty());  // forgotten once taken
  EXPECT_EQ(rx.feed({101, 0, 1, Whole, "b"}), Verdict::Duplicate);
  EXPECT_EQ(rx.duplicates(), (std::vector<uint32_t>{101}));
  // Nothing was delivered twice.
  EXPECT_EQ(rx.got.size(), 2u);
}

TEST(ReassemblyTest, GapBlocksAreOffsetsFromTheCumulativeTsnLowestFirstAndCapped) {
  Reassembly::Settings s;
  s.maxGapBlocks = 3;
  Receiver rx(1000, s);
  rx.feed({1000, 0, 0, Whole, "a"});
  // Received: 1000, then 1002-1003, 1005, 1007-1009 (arriving out of
  // order and merging), 1011.
  for (uint32_t t : {1003u, 1009u, 1002u, 1005u, 1007u, 1011u, 1008u})
    ASSERT_EQ(rx.feed({t, 0, uint16_t(t - 1000), Whole, "x"}), Verdict::Accepted) << t;
  EXPECT_EQ(rx.r.cumulativeTsn(), 1000u);
  EXPECT_EQ(pairs(rx.gaps()), (std::vector<std::pair<uint16_t, uint16_t>>{{2, 3}, {5, 5}, {7, 9}}));
  rx.feed({1001, 0, 1, Whole, "b"});  // fills the first hole: offsets move
  EXPECT_EQ(rx.r.cumulativeTsn(), 1003u);
  EXPECT_EQ(pairs(rx.gaps()), (std::vector<std::pair<uint16_t, uint16_t>>{{2, 2}, {4, 6}, {8, 8}}));
  rx.feed({1010, 0, 10, Whole, "k"});  // joins two runs
  EXPECT_EQ(pairs(rx.gaps()), (std::vector<std::pair<uint16_t, uint16_t>>{{2, 2}, {4, 8}}));
}

TEST(ReassemblyTest, ChunksThatContradictTheirMessageAreViolations) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;  // the last one is the violation
  };
  const std::vector<Case> cases = {
      {"a beginning inside a message", {{1, 0, 0, B, "a"}, {2, 0, 1, B, "b"}}},
      {"a middle without a beginning", {{1, 0, 0, 0, "a"}}},
      {"an end after a whole message", {{1, 0, 0, Whole, "a"}, {2, 0, 1, E, "b"}}},
      {"another stream", {{1, 0, 0, B, "a"}, {2, 1, 0, E, "b"}}},
      {"another SSN", {{1, 0, 0, B, "a"}, {2, 0, 1, E, "b"}}},
      {"ordered, then unordered", {{1, 0, 0, B, "a"}, {2, 0, 0, E | U, "b"}}},
      {"an SSN already delivered", {{1, 0, 0, Whole, "a"}, {2, 0, 0, Whole, "b"}}},
      {"an SSN ahead of the next", {{1, 0, 1, Whole, "a"}}},
      {"stored: a middle after an end", {{3, 0, 1, Whole, "c"}, {4, 0, 2, 0, "d"}}},
      {"stored: an end before a beginning", {{4, 0, 2, B, "d"}, {3, 0, 1, 0, "c"}}},
      {"stored: another stream", {{3, 0, 1, B, "c"}, {4, 1, 1, E, "d"}}},
      {"stored, taken later", {{2, 0, 0, E, "b"}, {1, 1, 0, B, "a"}}},
      {"around a message delivered early", {{3, 1, 0, Whole, "c"}, {2, 0, 0, B, "b"}, {1, 2, 0, Whole, "a"}}},
      {"an empty payload", {{1, 0, 0, Whole, ""}}},
  };
  for (const auto& c : cases) {
    Receiver rx;
    auto verdicts = rx.feed(c.chunks);
    std::vector<Verdict> want(c.chunks.size(), Verdict::Accepted);
    want.back() = Verdict::Violation;
    EXPECT_EQ(verdicts, want) << c.name;
  }
}

TEST(ReassemblyTest, AMessageOverTheLimitIsAViolation) {
  Reassembly::Settings s;
  s.maxMessage = 8;
  const std::string four = "abcd", five = "abcde";
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;  // the last one is the violation
  };
  const std::vector<Case> cases = {
      {"one chunk", {{1, 0, 0, Whole, "123456789"}}},
      {"in order", {{1, 0, 0, B, four}, {2, 0, 0, 0, four}, {3, 0, 0, E, "x"}}},
      {"out of order", {{3, 0, 0, E, "x"}, {2, 0, 0, 0, four}, {1, 0, 0, B, four}}},
      {"stored, whole", {{2, 0, 0, B, five}, {3, 0, 0, E, four}}},
  };
  for (const auto& c : cases) {
    Receiver rx(1, s);
    auto verdicts = rx.feed(c.chunks);
    std::vector<Verdict> want(c.chunks.size(), Verdict::Accepted);
    want.back() = Verdict::Violation;
    EXPECT_EQ(verdicts, want) << c.name;
    EXPECT_TRUE(rx.got.empty()) << c.name;
  }
  // Exactly the limit is fine.
  Receiver rx(1, s);
  EXPECT_EQ(rx.feed({{1, 0, 0, B, four}, {2, 0, 0, E, four}}),
            (std::vector<Verdict>{Verdict::Accepted, Verdict::Accepted}));
  EXPECT_EQ(rx.got.size(), 1u);
}

TEST(ReassemblyTest, ATsnBeyondTheTrackedSpanIsRefused) {
  Receiver rx(0xfffffff0u);  // the span reaches across the TSN wrap
  const uint32_t span = uint32_t(rx.r.trackedSpan());
  ASSERT_GE(span, 1024u);
  ASSERT_LE(span, 65535u);
  const uint32_t cum = rx.r.cumulativeTsn();
  EXPECT_EQ(rx.feed({cum + span + 1, 0, 9, Whole, "x"}), Verdict::Refused);
  EXPECT_EQ(rx.feed({cum + 0x7fffffffu, 0, 9, Whole, "x"}), Verdict::Refused);
  EXPECT_EQ(rx.feed({cum + span, 0, 9, Whole, "x"}), Verdict::Accepted);
  EXPECT_EQ(pairs(rx.gaps()), (std::vector<std::pair<uint16_t, uint16_t>>{{uint16_t(span), uint16_t(span)}}));
  EXPECT_TRUE(rx.duplicates().empty());
}

// A flood of 1000-byte chunks, 16 to a message, on ordered stream 0 from
// TSN 1, into a 64 KiB window.
Reassembly::Settings floodSettings() {
  Reassembly::Settings s;
  s.window = 64 * 1024;
  s.maxMessage = 16 * 1000;
  return s;
}
Chunk floodChunk(uint32_t tsn) {
  const uint32_t i = tsn - 1;
  const int flags = (i % 16 == 0 ? B : 0) | (i % 16 == 15 ? E : 0);
  return Chunk{tsn, 0, uint16_t(i / 16), flags, std::string(1000, char('a' + i % 26))};
}

TEST(ReassemblyTest, HeldBytesStayWithinTheWindowAndTheHoleStillFills) {
  // A 64 KiB window, 1000-byte chunks of 16-chunk messages on one ordered
  // stream, TSN 1 missing: the flood behind it is stored up to the window,
  // then refused; the chunk that fills the hole is taken, and after it the
  // refused chunks, sent again.
  const Reassembly::Settings s = floodSettings();
  Receiver rx(1, s);
  uint32_t refusedFrom = 0;
  for (uint32_t tsn = 2; tsn <= 200; ++tsn) {
    const Verdict v = rx.feed(floodChunk(tsn));
    ASSERT_LE(rx.r.held(), s.window);
    if (v == Verdict::Refused && !refusedFrom) refusedFrom = tsn;
    if (refusedFrom) {
      ASSERT_EQ(v, Verdict::Refused) << tsn;  // nothing later slips in
    }
  }
  ASSERT_EQ(refusedFrom, 2 + s.window / 1000);
  EXPECT_EQ(rx.r.receiveWindow(), s.window - rx.r.held());
  EXPECT_LT(rx.r.receiveWindow(), 1000u);
  EXPECT_TRUE(rx.got.empty());

  EXPECT_EQ(rx.feed(floodChunk(1)), Verdict::Accepted);
  EXPECT_EQ(rx.r.cumulativeTsn(), refusedFrom - 1);
  EXPECT_EQ(rx.got.size(), (refusedFrom - 1) / 16);
  for (uint32_t tsn = refusedFrom; tsn <= 200; ++tsn) ASSERT_EQ(rx.feed(floodChunk(tsn)), Verdict::Accepted) << tsn;
  EXPECT_EQ(rx.got.size(), 200u / 16);
  EXPECT_EQ(rx.r.held(), (200 % 16) * 1000u);
}

TEST(ReassemblyTest, ALoweredRoomClosesTheWindowButNeverStopsTheHoleFromFilling) {
  // 40 chunks of 1000 bytes wait behind a missing TSN 1 when the room drops
  // to 16 KiB, below what is held (a memory budget taking its share back):
  // the window says 0 and a chunk beyond the hole is refused, yet the chunk
  // that fills the hole is taken and releases what waited; from then on the
  // lowered room bounds what is held. The room never exceeds the window.
  const Reassembly::Settings s = floodSettings();
  Receiver rx(1, s);
  for (uint32_t tsn = 2; tsn <= 41; ++tsn) ASSERT_EQ(rx.feed(floodChunk(tsn)), Verdict::Accepted) << tsn;
  rx.r.setRoom(16 * 1024);
  EXPECT_EQ(rx.r.receiveWindow(), 0u);
  EXPECT_EQ(rx.feed(floodChunk(42)), Verdict::Refused);
  EXPECT_EQ(rx.feed(floodChunk(1)), Verdict::Accepted);
  EXPECT_EQ(rx.r.cumulativeTsn(), 41u);
  EXPECT_EQ(rx.got.size(), 2u);
  EXPECT_EQ(rx.r.held(), 9000u);  // the third message, 9 of its 16 chunks
  EXPECT_EQ(rx.r.receiveWindow(), 16u * 1024 - 9000);
  // 42 again, then 43 lost: what waits behind the new hole fits the room.
  EXPECT_EQ(rx.feed(floodChunk(42)), Verdict::Accepted);
  for (uint32_t tsn = 44; tsn <= 49; ++tsn) EXPECT_EQ(rx.feed(floodChunk(tsn)), Verdict::Accepted) << tsn;
  EXPECT_EQ(rx.r.held(), 16000u);
  EXPECT_EQ(rx.feed(floodChunk(50)), Verdict::Refused);
  rx.r.setRoom(1 << 30);
  EXPECT_EQ(rx.r.room(), s.window);
}

TEST(ReassemblyTest, TheHoleFillsEvenWhenTheWindowIsFullOfItsOwnMessage) {
  // One message as long as the window, its first chunk last: the later
  // chunks fill the window, and the first must still be taken.
  Reassembly::Settings s;
  s.window = 8000;
  s.maxMessage = 10000;
  Receiver rx(1, s);
  const std::string bytes(1000, 'y');
  for (uint32_t tsn = 2; tsn <= 9; ++tsn) ASSERT_EQ(rx.feed({tsn, 0, 0, 0, bytes}), Verdict::Accepted);
  EXPECT_EQ(rx.feed({10, 0, 0, E, bytes}), Verdict::Refused);  // out of order, no room
  EXPECT_EQ(rx.r.receiveWindow(), 0u);
  EXPECT_EQ(rx.feed({1, 0, 0, B, bytes}), Verdict::Accepted);   // fills the hole
  EXPECT_LE(rx.r.held(), s.window + s.maxMessage);
  EXPECT_EQ(rx.feed({10, 0, 0, E, bytes}), Verdict::Accepted);  // in order now
  ASSERT_EQ(rx.got.size(), 1u);
  EXPECT_EQ(rx.got[0].bytes.size(), 10000u);
  EXPECT_EQ(rx.r.held(), 0u);
}

TEST(ReassemblyTest, ForwardTsnSkipsAbandonedMessages) {
  // Stream 1: SSN 0 at TSN 1-2 (only 2 arrived), SSN 1 at 3 whole, waiting.
  // Stream 2: SSN 0 at 4 (lost), SSN 1 at 5 whole. Unordered partial at 6.
  struct Case {
    const char* name;
    uint32_t newCum;
    std::vector<StreamSkip> skips;
    std::vector<Message> want;
    uint32_t cum;
    size_t held;
    bool violated = false;
  };
  const std::vector<Case> cases = {
      {"old news", 0, {}, {}, 0, 14},
      {"stream 1 skipped", 2, {{1, 0}}, {{1, 51, "s1-1"}}, 3, 5},
      {"both skipped", 4, {{1, 0}, {2, 0}}, {{1, 51, "s1-1"}, {2, 51, "s2-1"}}, 6, 1},
      {"up to a stored message", 3, {{1, 0}}, {{1, 51, "s1-1"}}, 3, 5},  // the skip is SSN 0: SSN 1 goes
      {"released by a later skip", 3, {{1, 1}}, {{1, 51, "s1-1"}}, 3, 5},
      {"beyond everything", 9, {{1, 0}, {2, 0}}, {{1, 51, "s1-1"}, {2, 51, "s2-1"}}, 9, 0},
      // An ordered message given up without its SSN: SSN 1 cannot follow.
      {"without the stream", 2, {}, {}, 3, 0, true},
  };
  for (const auto& c : cases) {
    Receiver rx;
    rx.feed({{2, 1, 0, E, "s1-0b"}, {3, 1, 1, Whole, "s1-1"}, {5, 2, 1, Whole, "s2-1"}, {6, 3, 0, B | U, "u"}});
    ASSERT_TRUE(rx.got.empty());
    rx.r.onForwardTsn(c.newCum, c.skips, rx.deliver);
    EXPECT_EQ(rx.got, c.want) << c.name;
    EXPECT_EQ(rx.r.cumulativeTsn(), c.cum) << c.name;
    EXPECT_EQ(rx.r.violated(), c.violated) << c.name;
    if (!c.violated) {
      EXPECT_EQ(rx.r.held(), c.held) << c.name;
    }
  }
  // After a skip, the rest of an abandoned message is dropped, not a
  // violation; the next message goes.
  Receiver rx;
  rx.feed({1, 0, 0, B, "a"});
  rx.r.onForwardTsn(2, std::vector<StreamSkip>{{0, 0}}, rx.deliver);
  EXPECT_EQ(rx.r.held(), 0u);
  EXPECT_EQ(rx.feed({3, 0, 0, E, "c"}), Verdict::Accepted);
  EXPECT_EQ(rx.feed({4, 0, 1, Whole, "d"}), Verdict::Accepted);
  EXPECT_EQ(rx.got, (std::vector<Message>{{0, 51, "d"}}));
  EXPECT_EQ(rx.feed({5, 0, 2, 0, "e"}), Verdict::Violation);  // only after a skip
}

TEST(ReassemblyTest, AStreamResetWaitsForItsLastTsn) {
  // Stream 0 sends SSN 0-2 at TSN 1-3, then is reset (last TSN 3) and
  // starts again at SSN 0 (TSN 5). Stream 1 is not reset.
  for (bool missingFirst : {false, true}) {
    Receiver rx;
    const std::vector<uint16_t> streams = {0};
    rx.feed({{1, 0, 0, Whole, "a"}, {2, 0, 1, Whole, "b"}, {4, 1, 0, Whole, "other"}});
    if (missingFirst) {
      EXPECT_FALSE(rx.r.resetStreams(streams, 3));  // TSN 3 missing
      EXPECT_EQ(rx.feed({3, 0, 2, Whole, "c"}), Verdict::Accepted);  // still the old SSNs
    } else {
      rx.feed({3, 0, 2, Whole, "c"});
    }
    EXPECT_TRUE(rx.r.resetStreams(streams, 3));
    EXPECT_EQ(rx.feed({5, 0, 0, Whole, "again"}), Verdict::Accepted);
    EXPECT_EQ(rx.feed({6, 1, 1, Whole, "other2"}), Verdict::Accepted);
    EXPECT_EQ(rx.got, (std::vector<Message>{{0, 51, "a"}, {0, 51, "b"}, {1, 51, "other"}, {0, 51, "c"},
                                            {0, 51, "again"}, {1, 51, "other2"}}))
        << missingFirst;
  }
  // A partial message of a reset stream is dropped.
  Receiver rx;
  rx.feed({1, 0, 0, B, "part"});
  EXPECT_EQ(rx.r.held(), 4u);
  const std::vector<uint16_t> streams = {0};
  EXPECT_TRUE(rx.r.resetStreams(streams, 1));
  EXPECT_EQ(rx.r.held(), 0u);
  EXPECT_EQ(rx.feed({2, 0, 0, Whole, "new"}), Verdict::Accepted);
  EXPECT_EQ(rx.got, (std::vector<Message>{{0, 51, "new"}}));
}

}  // namespace
}  // namespace rtc::sctp
