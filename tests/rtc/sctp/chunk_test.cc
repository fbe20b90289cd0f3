// Reading and writing SCTP chunks: what the writers make the readers read
// back, and the lengths a reader must refuse.
#include "sctp/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sctp/crc32c.h"

namespace rtc::sctp {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> list) {
  std::vector<std::byte> out;
  for (int b : list) out.push_back(std::byte(b));
  return out;
}

// A packet of the given chunks under a header.
std::vector<std::byte> packetOf(const std::vector<std::byte>& chunks) {
  std::vector<std::byte> p;
  startPacket(p, CommonHeader{5000, 5001, 0xdeadbeef});
  p.insert(p.end(), chunks.begin(), chunks.end());
  finishPacket(p, false);
  return p;
}

// The one chunk of a packet made by `append`.
template <typename F>
Chunk only(std::vector<std::byte>& storage, F append) {
  std::vector<std::byte> c;
  append(c);
  storage = packetOf(c);
  CommonHeader h;
  std::vector<Chunk> chunks;
  EXPECT_TRUE(readPacket(storage, h, chunks));
  EXPECT_EQ(chunks.size(), 1u);
  return chunks.empty() ? Chunk{} : chunks[0];
}

TEST(ChunkTest, HeaderAndChecksum) {
  std::vector<std::byte> c;
  appendChunk(c, kCookieAck, 0);
  auto p = packetOf(c);
  CommonHeader h;
  std::vector<Chunk> chunks;
  ASSERT_TRUE(readPacket(p, h, chunks));
  EXPECT_EQ(h.sourcePort, 5000);
  EXPECT_EQ(h.destinationPort, 5001);
  EXPECT_EQ(h.tag, 0xdeadbeefu);
  uint32_t sum;
  std::memcpy(&sum, p.data() + 8, 4);
  EXPECT_EQ(sum, packetChecksum(p));
  finishPacket(p, true);
  std::memcpy(&sum, p.data() + 8, 4);
  EXPECT_EQ(sum, 0u);
}

TEST(ChunkTest, PacketsWithBadLengthsAreRefused) {
  const std::vector<std::byte> header(12);
  struct Case {
    const char* name;
    std::vector<std::byte> chunks;
    bool ok;
  };
  const Case cases[] = {
      {"no chunk", {}, false},
      {"a chunk header cut short", bytes({11, 0, 0}), false},
      {"length below the header", bytes({11, 0, 0, 3}), false},
      {"length past the packet", bytes({0, 3, 0, 40, 1, 2, 3, 4}), false},
      {"zero length", bytes({11, 0, 0, 0}), false},
      {"a second chunk cut short", bytes({11, 0, 0, 4, 11, 0}), false},
      {"last padding left out", bytes({4, 0, 0, 5, 1}), true},
      {"two chunks", bytes({11, 0, 0, 4, 11, 0, 0, 4}), true},
      {"padding then a chunk", bytes({4, 0, 0, 5, 1, 0, 0, 0, 11, 0, 0, 4}), true},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> p = header;
    p.insert(p.end(), c.chunks.begin(), c.chunks.end());
    CommonHeader h;
    std::vector<Chunk> chunks;
    EXPECT_EQ(readPacket(p, h, chunks), c.ok) << c.name;
  }
}

TEST(ChunkTest, InitRoundTripWithCookieAndExtensions) {
  std::vector<std::byte> storage;
  const std::vector<std::byte> cookie = bytes({1, 2, 3, 4, 5});
  InitParameters p{0x01020304, 1 << 20, 1024, 65535, 99, true};
  Chunk c = only(storage, [&](auto& out) { appendInit(out, kInitAck, p, cookie); });
  EXPECT_EQ(c.type, kInitAck);
  auto init = readInit(c);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->tag, 0x01020304u);
  EXPECT_EQ(init->window, 1u << 20);
  EXPECT_EQ(init->outboundStreams, 1024);
  EXPECT_EQ(init->inboundStreams, 65535);
  EXPECT_EQ(init->initialTsn, 99u);
  EXPECT_TRUE(init->forwardTsn);
  EXPECT_TRUE(init->reconfig);
  EXPECT_TRUE(init->zeroChecksum);
  EXPECT_TRUE(std::ranges::equal(init->cookie, cookie));
  EXPECT_TRUE(init->unrecognized.empty());
}

// An INIT with one extra parameter of the given type.
std::optional<Init> initWith(uint16_t type, uint8_t chunkType = kInit) {
  std::vector<std::byte> c;
  InitParameters p{1, 1000, 1, 1, 0, false};
  appendInit(c, chunkType, p, bytes({9}));
  std::vector<std::byte> extra;
  put16(extra, type);
  put16(extra, 8);
  put32(extra, 0x01020304);
  // The extra parameter goes first: what follows shows whether reading went on.
  c.insert(c.begin() + 20, extra.begin(), extra.end());
  const uint16_t length = uint16_t(read16(c.data() + 2) + 8);
  c[2] = std::byte(length >> 8);
  c[3] = std::byte(length & 0xff);
  std::vector<std::byte> keep = c;
  auto init = readInit(Chunk{chunkType, 0, std::span<const std::byte>(keep).subspan(4), keep});
  if (init) init->unrecognized.clear();  // views into `keep`
  return init;
}

TEST(ChunkTest, UnknownParametersByTheirUpperBits) {
  struct Case {
    uint16_t type;
    bool readOn;  // the parameters after it are read
  };
  for (Case c : {Case{0x0123, false}, Case{0x4123, false}, Case{0x8123, true}, Case{0xc123, true}}) {
    auto init = initWith(c.type);
    ASSERT_TRUE(init) << std::hex << c.type;
    EXPECT_EQ(init->stopped, !c.readOn) << std::hex << c.type;
    EXPECT_EQ(init->reconfig, c.readOn) << std::hex << c.type;
  }
  // Reported: the types with the second bit set.
  std::vector<std::byte> c;
  appendInit(c, kInit, InitParameters{1, 1000, 1, 1, 0, false});
  std::vector<std::byte> extra;
  put16(extra, 0xc123);
  put16(extra, 6);
  put16(extra, 7);
  extra.resize(8);
  c.insert(c.end(), extra.begin(), extra.end());
  c[2] = std::byte(c.size() >> 8);
  c[3] = std::byte(c.size() & 0xff);
  auto init = readInit(Chunk{kInit, 0, std::span<const std::byte>(c).subspan(4), c});
  ASSERT_TRUE(init);
  ASSERT_EQ(init->unrecognized.size(), 1u);
  EXPECT_EQ(init->unrecognized[0].size(), 6u);
}

TEST(ChunkTest, InitsThatAreRefused) {
  std::vector<std::byte> c;
  appendInit(c, kInit, InitParameters{1, 1000, 1, 1, 0, false});
  // Cut inside the fixed part.
  EXPECT_FALSE(readInit(Chunk{kInit, 0, std::span<const std::byte>(c).subspan(4, 12), {}}));
  // A parameter whose length runs past the chunk.
  std::vector<std::byte> bad = c;
  bad[22] = std::byte(0x40);
  EXPECT_FALSE(readInit(Chunk{kInit, 0, std::span<const std::byte>(bad).subspan(4), bad}));
  // An INIT-ACK without its cookie.
  EXPECT_FALSE(readInit(Chunk{kInitAck, 0, std::span<const std::byte>(c).subspan(4), c}));
  // An INIT-ACK whose cookie comes after a parameter that stops the reading.
  EXPECT_FALSE(initWith(0x0123, kInitAck));
  // The parameters our INIT had that the peer did not know, ahead of its
  // cookie: the cookie is read.
  const auto reported = initWith(kUnrecognizedParameter, kInitAck);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->cookie.size(), 1u);
  EXPECT_FALSE(reported->stopped);
}

TEST(ChunkTest, DataRoundTrip) {
  std::vector<std::byte> storage;
  const auto payload = bytes({1, 2, 3, 4, 5, 6, 7});
  DataChunk d;
  d.tsn = 0xfffffffe;
  d.stream = 3;
  d.ssn = 65535;
  d.ppid = 53;
  d.beginning = true;
  d.immediate = true;
  d.payload = payload;
  Chunk c = only(storage, [&](auto& out) { appendData(out, d); });
  EXPECT_EQ(c.whole.size(), kDataHeader + 7);
  auto r = readData(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tsn, d.tsn);
  EXPECT_EQ(r->stream, 3);
  EXPECT_EQ(r->ssn, 65535);
  EXPECT_EQ(r->ppid, 53u);
  EXPECT_TRUE(r->beginning);
  EXPECT_FALSE(r->ending);
  EXPECT_FALSE(r->unordered);
  EXPECT_TRUE(r->immediate);
  EXPECT_TRUE(std::ranges::equal(r->payload, payload));
  EXPECT_EQ(storage.size() % 4, 0u);
  EXPECT_FALSE(readData(Chunk{kData, 0, std::span(storage).subspan(16, 11), {}}));
}

TEST(ChunkTest, SackRoundTripAndLengths) {
  std::vector<std::byte> storage;
  const Reassembly::Gap gaps[] = {{2, 3}, {5, 9}};
  const uint32_t dups[] = {7};
  Chunk c = only(storage, [&](auto& out) { appendSack(out, 100, 4096, gaps, dups); });
  EXPECT_EQ(c.whole.size(), sackSize(2, 1));
  auto s = readSack(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cumulativeTsn, 100u);
  EXPECT_EQ(s->window, 4096u);
  ASSERT_EQ(s->gapCount(), 2u);
  EXPECT_EQ(s->gapStart(1), 5);
  EXPECT_EQ(s->gapEnd(1), 9);
  EXPECT_EQ(s->duplicates.size(), 4u);
  // Counts that do not match the length.
  EXPECT_FALSE(readSack(Chunk{kSack, 0, c.value.first(c.value.size() - 4), {}}));
  std::vector<std::byte> more(c.value.begin(), c.value.end());
  more.resize(more.size() + 4);
  EXPECT_FALSE(readSack(Chunk{kSack, 0, more, {}}));
}

TEST(ChunkTest, ReconfigRequestAndResponse) {
  std::vector<std::byte> storage;
  const uint16_t streams[] = {1, 3, 5};
  OutgoingReset r{10, 20, 30, streams};
  ReconfigAnswer a{40, ReconfigResult::InProgress};
  Chunk c = only(storage, [&](auto& out) { appendReconfig(out, &r, &a); });
  std::vector<ReconfigParameter> params;
  ASSERT_TRUE(readReconfig(c, params));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].type, kOutgoingResetRequest);
  EXPECT_EQ(params[0].requestSequence, 10u);
  EXPECT_EQ(params[0].responseSequence, 20u);
  EXPECT_EQ(params[0].lastTsn, 30u);
  EXPECT_EQ(params[0].streams, (std::vector<uint16_t>{1, 3, 5}));
  EXPECT_EQ(params[1].type, kReconfigResponse);
  EXPECT_EQ(params[1].requestSequence, 40u);
  EXPECT_EQ(params[1].result, ReconfigResult::InProgress);
  EXPECT_FALSE(readReconfig(Chunk{kReconfig, 0, {}, {}}, params));
  EXPECT_FALSE(readReconfig(Chunk{kReconfig, 0, c.value.first(10), {}}, params));
}

TEST(ChunkTest, ForwardTsnShutdownAndCauses) {
  std::vector<std::byte> storage;
  const StreamSkip skipped[] = {{2, 9}};
  Chunk c = only(storage, [&](auto& out) { appendForwardTsn(out, 77, skipped); });
  auto f = readForwardTsn(c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->newCumulativeTsn, 77u);
  ASSERT_EQ(f->skipped.size(), 1u);
  EXPECT_EQ(f->skipped[0].ssn, 9);
  EXPECT_FALSE(readForwardTsn(Chunk{kForwardTsn, 0, c.value.first(6), {}}));

  c = only(storage, [&](auto& out) { appendShutdown(out, 5); });
  EXPECT_EQ(readShutdown(c), 5u);
  EXPECT_FALSE(readShutdown(Chunk{kShutdown, 0, c.value.first(3), {}}));

  c = only(storage, [&](auto& out) { appendCause(out, kAbort, kTagReflected, kProtocolViolation, bytes({'x'})); });
  EXPECT_EQ(c.flags, kTagReflected);
  std::vector<Parameter> causes;
  ASSERT_TRUE(readParameters(c.value, causes));
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].type, kProtocolViolation);
  EXPECT_EQ(causes[0].value.size(), 1u);
}

TEST(ChunkTest, UnknownChunksByTheirUpperBits) {
  EXPECT_FALSE(unknownChunk(0x3f).skip);
  EXPECT_FALSE(unknownChunk(0x3f).report);
  EXPECT_FALSE(unknownChunk(0x40).skip);
  EXPECT_TRUE(unknownChunk(0x40).report);
  EXPECT_TRUE(unknownChunk(0x80).skip);
  EXPECT_FALSE(unknownChunk(0x80).report);
  EXPECT_TRUE(unknownChunk(0xc1).skip);
  EXPECT_TRUE(unknownChunk(0xc1).report);
}

}  // namespace
}  // namespace rtc::sctp
