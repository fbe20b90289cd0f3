// libFuzzer target for the SCTP chunk readers: the input is one packet as a
// peer sends it. Always: the checksum's fast path agrees with the portable
// one; readPacket and forEachChunk split the packet alike, every span lies
// inside the packet and the chunks follow each other at padded lengths; each
// chunk the readers know (INIT, INIT-ACK, DATA, SACK, SHUTDOWN, FORWARD-TSN,
// RE-CONFIG, the causes of ABORT and ERROR) is either refused or read into
// fields that the writers turn back into the same bytes (or, for INIT and
// RE-CONFIG, into a chunk read back to the same fields).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "check.h"
#include "sctp/chunk.h"
#include "sctp/crc32c.h"

namespace {

using namespace rtc::sctp;
using Bytes = std::span<const std::byte>;

bool inside(Bytes inner, Bytes outer) {
  return inner.empty() ||
         (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}
bool same(Bytes a, Bytes b) { return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0); }

// `written` holds one chunk made by a writer: it must equal `c` (the flag
// bits the writer knows aside) up to c's length, then padding.
void sameChunk(const Chunk& c, const std::vector<std::byte>& written, uint8_t flagMask) {
  check(written.size() == ((c.whole.size() + 3) & ~size_t(3)));
  check(written[0] == c.whole[0]);
  check(uint8_t(written[1]) == (c.flags & flagMask));
  check(same(Bytes(written).subspan(2, c.whole.size() - 2), c.whole.subspan(2)));
  for (size_t i = c.whole.size(); i < written.size(); ++i) check(written[i] == std::byte(0));
}

// The one chunk of `bytes`, a chunk as a writer made it.
Chunk reread(const std::vector<std::byte>& bytes, std::vector<std::byte>& packet) {
  startPacket(packet, CommonHeader{});
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  CommonHeader h;
  std::vector<Chunk> chunks;
  check(readPacket(packet, h, chunks) && chunks.size() == 1);
  return chunks[0];
}

void readInitChunk(const Chunk& c) {
  const std::optional<Init> init = readInit(c);
  if (!init) return;
  check(inside(init->cookie, c.value));
  for (Bytes u : init->unrecognized) check(inside(u, c.value) && u.size() >= 4);
  if (c.type == kInitAck) check(!init->cookie.empty());
  InitParameters p{init->tag, init->window, init->outboundStreams, init->inboundStreams, init->initialTsn,
                   init->zeroChecksum};
  std::vector<std::byte> out, packet;
  appendInit(out, c.type, p, init->cookie, init->unrecognized);
  const std::optional<Init> again = readInit(reread(out, packet));
  check(again);
  check(again->tag == init->tag && again->window == init->window);
  check(again->outboundStreams == init->outboundStreams && again->inboundStreams == init->inboundStreams);
  check(again->initialTsn == init->initialTsn && again->zeroChecksum == init->zeroChecksum);
  check(again->forwardTsn && again->reconfig);
  check(same(again->cookie, init->cookie));
  check(again->unrecognized.empty());
}

void readSackChunk(const Chunk& c) {
  const std::optional<Sack> s = readSack(c);
  if (!s) return;
  check(inside(s->gaps, c.value) && inside(s->duplicates, c.value));
  std::vector<Reassembly::Gap> gaps;
  for (size_t i = 0; i < s->gapCount(); ++i) gaps.push_back({s->gapStart(i), s->gapEnd(i)});
  std::vector<uint32_t> duplicates;
  for (size_t i = 0; i < s->duplicates.size(); i += 4) duplicates.push_back(rtc::read32(s->duplicates.data() + i));
  check(sackSize(gaps.size(), duplicates.size()) == c.whole.size());
  std::vector<std::byte> out;
  appendSack(out, s->cumulativeTsn, s->window, gaps, duplicates);
  sameChunk(c, out, 0);
}

void readDataChunk(const Chunk& c) {
  const std::optional<DataChunk> d = readData(c);
  if (!d) return;
  check(inside(d->payload, c.value));
  check(dataChunkSize(d->payload.size()) == ((c.whole.size() + 3) & ~size_t(3)));
  std::vector<std::byte> out;
  appendData(out, *d);
  sameChunk(c, out, kEnding | kBeginning | kUnordered | kImmediate);
}

void readForwardTsnChunk(const Chunk& c) {
  const std::optional<ForwardTsn> f = readForwardTsn(c);
  if (!f) return;
  std::vector<std::byte> out;
  appendForwardTsn(out, f->newCumulativeTsn, f->skipped);
  sameChunk(c, out, 0);
}

void readShutdownChunk(const Chunk& c) {
  const std::optional<uint32_t> cum = readShutdown(c);
  if (!cum) return;
  std::vector<std::byte> out;
  appendShutdown(out, *cum);
  sameChunk(c, out, 0);
}

void readReconfigChunk(const Chunk& c) {
  std::vector<ReconfigParameter> params;
  if (!readReconfig(c, params)) return;
  check(!params.empty() && params.size() <= 2);
  // What the writer can say (one request to reset outgoing streams, one
  // response) reads back the same.
  const ReconfigParameter* request = nullptr;
  const ReconfigParameter* response = nullptr;
  for (const auto& p : params) {
    if (p.type == kOutgoingResetRequest && !request) request = &p;
    if (p.type == kReconfigResponse && !response) response = &p;
  }
  if (!request && !response) return;
  OutgoingReset r{};
  if (request) r = {request->requestSequence, request->responseSequence, request->lastTsn, request->streams};
  ReconfigAnswer a{};
  if (response) a = {response->requestSequence, response->result};
  std::vector<std::byte> out, packet;
  appendReconfig(out, request ? &r : nullptr, response ? &a : nullptr);
  std::vector<ReconfigParameter> again;
  check(readReconfig(reread(out, packet), again));
  check(again.size() == size_t(request != nullptr) + size_t(response != nullptr));
  if (request) {
    const ReconfigParameter& q = again[0];
    check(q.type == kOutgoingResetRequest && q.requestSequence == request->requestSequence);
    check(q.responseSequence == request->responseSequence && q.lastTsn == request->lastTsn);
    check(q.streams == request->streams);
  }
  if (response) {
    const ReconfigParameter& q = again.back();
    check(q.type == kReconfigResponse && q.requestSequence == response->requestSequence);
    check(q.result == response->result);
  }
}

void readCauses(const Chunk& c) {
  std::vector<Parameter> causes;
  if (!readParameters(c.value, causes)) return;
  size_t at = 0;
  for (const Parameter& p : causes) {
    check(p.whole.data() == c.value.data() + at);
    check(p.whole.size() >= 4 && p.value.data() == p.whole.data() + 4 && p.value.size() == p.whole.size() - 4);
    check(p.type == rtc::read16(p.whole.data()));
    at += (p.whole.size() + 3) & ~size_t(3);
  }
  check(at >= c.value.size() && at < c.value.size() + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes packet(reinterpret_cast<const std::byte*>(data), size);
  if (size >= kCommonHeader) check(packetChecksum(packet) == packetChecksumPortable(packet));

  CommonHeader header;
  std::vector<Chunk> chunks;
  const bool whole = readPacket(packet, header, chunks);
  std::vector<Chunk> walked;
  forEachChunk(packet, [&](uint8_t type, Bytes bytes) {
    check(type == uint8_t(bytes[0]));
    walked.push_back({type, uint8_t(bytes[1]), bytes.subspan(kChunkHeader), bytes});
  });
  // readPacket keeps the chunks it read before one that does not fit.
  check(walked.size() == chunks.size());
  size_t at = kCommonHeader;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    check(walked[i].whole.data() == c.whole.data() && walked[i].whole.size() == c.whole.size());
    check(c.whole.data() == packet.data() + at && c.whole.size() >= kChunkHeader);
    check(inside(c.whole, packet) && c.value.data() == c.whole.data() + kChunkHeader);
    check(c.type == uint8_t(c.whole[0]) && c.flags == uint8_t(c.whole[1]));
    at += (c.whole.size() + 3) & ~size_t(3);
  }
  if (whole) check(!chunks.empty() && at >= packet.size() && at < packet.size() + 4);

  for (const Chunk& c : chunks) {
    switch (c.type) {
      case kInit:
      case kInitAck:
        readInitChunk(c);
        break;
      case kSack:
        readSackChunk(c);
        break;
      case kData:
        readDataChunk(c);
        break;
      case kForwardTsn:
        readForwardTsnChunk(c);
        break;
      case kShutdown:
        readShutdownChunk(c);
        break;
      case kReconfig:
        readReconfigChunk(c);
        break;
      case kAbort:
      case kError:
        readCauses(c);
        break;
      default:
        break;
    }
  }
  return 0;
}
