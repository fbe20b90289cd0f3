#include "sctp/chunk.h"

#include <cstring>

#include "sctp/crc32c.h"

namespace rtc::sctp {
namespace {

size_t padded(size_t n) { return (n + 3) & ~size_t(3); }

// Splits TLVs of a 16-bit type and length (chunks' parameters, causes):
// lengths below the header or past `bytes` are refused; the last one may
// omit its padding.
template <typename F>
bool splitTlv(std::span<const std::byte> bytes, F f) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const size_t length = read16(bytes.data() + at + 2);
    if (length < 4 || length > bytes.size() - at) return false;
    f(read16(bytes.data() + at), bytes.subspan(at + 4, length - 4), bytes.subspan(at, length));
    at += padded(length);
  }
  return true;
}

void write16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}
void write32(std::byte* p, uint32_t v) {
  write16(p, uint16_t(v >> 16));
  write16(p + 2, uint16_t(v & 0xffff));
}

// Reserves a chunk's header in `out`; endChunk writes its length and pads.
size_t beginChunk(std::vector<std::byte>& out, uint8_t type, uint8_t flags) {
  const size_t at = out.size();
  out.push_back(std::byte(type));
  out.push_back(std::byte(flags));
  out.resize(at + 4);
  return at;
}
void endChunk(std::vector<std::byte>& out, size_t at) {
  write16(out.data() + at + 2, uint16_t(out.size() - at));
  out.resize(padded(out.size()));
}
void appendBytes(std::vector<std::byte>& out, std::span<const std::byte> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void appendParameter(std::vector<std::byte>& out, uint16_t type, std::span<const std::byte> value) {
  put16(out, type);
  put16(out, uint16_t(4 + value.size()));
  appendBytes(out, value);
  out.resize(padded(out.size()));
}

// Our HEARTBEAT's information: a Heartbeat Info parameter of a nonce and
// a send time, 8 bytes each.
constexpr uint16_t kHeartbeatInfo = 1;
constexpr size_t kHeartbeatInfoLength = 4 + 8 + 8;

uint64_t read64(const std::byte* p) { return uint64_t(read32(p)) << 32 | read32(p + 4); }

}  // namespace

bool readPacket(std::span<const std::byte> packet, CommonHeader& header, std::vector<Chunk>& chunks) {
  chunks.clear();
  if (packet.size() < kCommonHeader + kChunkHeader) return false;
  const std::byte* p = packet.data();
  header.sourcePort = read16(p);
  header.destinationPort = read16(p + 2);
  header.tag = read32(p + 4);
  size_t at = kCommonHeader;
  while (at < packet.size()) {
    if (packet.size() - at < kChunkHeader) return false;
    const size_t length = read16(p + at + 2);
    if (length < kChunkHeader || length > packet.size() - at) return false;
    Chunk c;
    c.type = uint8_t(p[at]);
    c.flags = uint8_t(p[at + 1]);
    c.whole = packet.subspan(at, length);
    c.value = c.whole.subspan(kChunkHeader);
    chunks.push_back(c);
    at += padded(length);
  }
  return true;
}

bool readParameters(std::span<const std::byte> bytes, std::vector<Parameter>& out) {
  return splitTlv(bytes, [&](uint16_t type, std::span<const std::byte> value, std::span<const std::byte> whole) {
    out.push_back({type, value, whole});
  });
}

std::optional<Init> readInit(const Chunk& chunk) {
  if (chunk.value.size() < 16) return std::nullopt;
  const std::byte* p = chunk.value.data();
  Init init;
  init.tag = read32(p);
  init.window = read32(p + 4);
  init.outboundStreams = read16(p + 8);
  init.inboundStreams = read16(p + 10);
  init.initialTsn = read32(p + 12);
  bool ok = true;
  bool stop = false;
  const bool valid = splitTlv(chunk.value.subspan(16), [&](uint16_t type, std::span<const std::byte> value,
                                                           std::span<const std::byte> whole) {
    if (stop) return;
    switch (type) {
      case kStateCookie:
        if (chunk.type != kInitAck || value.empty()) ok = false;
        init.cookie = value;
        break;
      case kForwardTsnSupported:
        init.forwardTsn = true;
        break;
      case kSupportedExtensions:
        for (std::byte b : value) {
          if (uint8_t(b) == kReconfig) init.reconfig = true;
          if (uint8_t(b) == kForwardTsn) init.forwardTsn = true;
        }
        break;
      case kZeroChecksumAcceptable:
        if (value.size() >= 4 && read32(value.data()) == kZeroChecksumDtls) init.zeroChecksum = true;
        break;
      case kUnrecognizedParameter:  // what the peer did not know of our INIT
      case 5:       // IPv4 address
      case 6:       // IPv6 address
      case 9:       // cookie preservative
      case 11:      // host name address (deprecated)
      case 12:      // supported address types
      case 0x8000:  // ECN capable
      case 0x8002:  // AUTH random
      case 0x8003:  // AUTH chunk list
      case 0x8004:  // AUTH HMAC algorithms
      case 0xc006:  // adaptation layer indication
        break;  // known, and of no use over DTLS
      default: {
        const Unknown u = unknownParameter(type);
        if (u.report) init.unrecognized.push_back(whole);
        if (!u.skip) stop = true;
        break;
      }
    }
  });
  if (!valid || !ok) return std::nullopt;
  // Without its cookie an INIT-ACK cannot be answered, even when a parameter
  // before the cookie said to stop reading.
  if (chunk.type == kInitAck && init.cookie.empty()) return std::nullopt;
  init.stopped = stop;
  return init;
}

std::optional<Sack> readSack(const Chunk& chunk) {
  if (chunk.value.size() < 12) return std::nullopt;
  const std::byte* p = chunk.value.data();
  Sack s;
  s.cumulativeTsn = read32(p);
  s.window = read32(p + 4);
  const size_t gaps = read16(p + 8), dups = read16(p + 10);
  if (chunk.value.size() != 12 + 4 * (gaps + dups)) return std::nullopt;
  s.gaps = chunk.value.subspan(12, 4 * gaps);
  s.duplicates = chunk.value.subspan(12 + 4 * gaps, 4 * dups);
  return s;
}

std::optional<DataChunk> readData(const Chunk& chunk) {
  if (chunk.value.size() < 12) return std::nullopt;
  const std::byte* p = chunk.value.data();
  DataChunk d;
  d.tsn = read32(p);
  d.stream = read16(p + 4);
  d.ssn = read16(p + 6);
  d.ppid = read32(p + 8);
  d.unordered = chunk.flags & kUnordered;
  d.beginning = chunk.flags & kBeginning;
  d.ending = chunk.flags & kEnding;
  d.immediate = chunk.flags & kImmediate;
  d.payload = chunk.value.subspan(12);
  return d;
}

std::optional<ForwardTsn> readForwardTsn(const Chunk& chunk) {
  if (chunk.value.size() < 4 || chunk.value.size() % 4 != 0) return std::nullopt;
  ForwardTsn f;
  f.newCumulativeTsn = read32(chunk.value.data());
  for (size_t at = 4; at < chunk.value.size(); at += 4)
    f.skipped.push_back({read16(chunk.value.data() + at), read16(chunk.value.data() + at + 2)});
  return f;
}

std::optional<uint32_t> readShutdown(const Chunk& chunk) {
  if (chunk.value.size() != 4) return std::nullopt;
  return read32(chunk.value.data());
}

std::optional<HeartbeatInfo> readHeartbeatAck(const Chunk& chunk) {
  const std::byte* p = chunk.value.data();
  if (chunk.value.size() != kHeartbeatInfoLength || read16(p) != kHeartbeatInfo ||
      read16(p + 2) != kHeartbeatInfoLength)
    return std::nullopt;
  return HeartbeatInfo{read64(p + 4), read64(p + 12)};
}

bool readReconfig(const Chunk& chunk, std::vector<ReconfigParameter>& out) {
  out.clear();
  bool ok = true;
  const bool valid = splitTlv(chunk.value, [&](uint16_t type, std::span<const std::byte> v,
                                               std::span<const std::byte>) {
    ReconfigParameter r;
    r.type = type;
    const std::byte* p = v.data();
    switch (type) {
      case kOutgoingResetRequest:
        if (v.size() < 12 || v.size() % 2) {
          ok = false;
          return;
        }
        r.requestSequence = read32(p);
        r.responseSequence = read32(p + 4);
        r.lastTsn = read32(p + 8);
        for (size_t at = 12; at < v.size(); at += 2) r.streams.push_back(read16(p + at));
        break;
      case kIncomingResetRequest:
        if (v.size() < 4 || v.size() % 2) {
          ok = false;
          return;
        }
        r.requestSequence = read32(p);
        for (size_t at = 4; at < v.size(); at += 2) r.streams.push_back(read16(p + at));
        break;
      case kReconfigResponse:
        if (v.size() != 8 && v.size() != 16) {
          ok = false;
          return;
        }
        r.requestSequence = read32(p);
        r.result = ReconfigResult(read32(p + 4));
        break;
      case kSsnTsnResetRequest:
      case kAddOutgoingStreams:
      case kAddIncomingStreams:
        if (v.size() < 4) {
          ok = false;
          return;
        }
        r.requestSequence = read32(p);
        break;
      default:
        ok = false;
        return;
    }
    out.push_back(std::move(r));
  });
  // RFC 6525 3.1: one or two parameters.
  return valid && ok && !out.empty() && out.size() <= 2;
}

void startPacket(std::vector<std::byte>& out, const CommonHeader& header) {
  out.resize(kCommonHeader);
  write16(out.data(), header.sourcePort);
  write16(out.data() + 2, header.destinationPort);
  write32(out.data() + 4, header.tag);
  write32(out.data() + 8, 0);
}

void finishPacket(std::vector<std::byte>& out, bool zeroChecksum) {
  const uint32_t sum = zeroChecksum ? 0 : packetChecksum(out);
  std::memcpy(out.data() + 8, &sum, 4);
}

void appendInit(std::vector<std::byte>& out, uint8_t type, const InitParameters& p,
                std::span<const std::byte> cookie, std::span<const std::span<const std::byte>> unrecognized) {
  const size_t at = beginChunk(out, type, 0);
  put32(out, p.tag);
  put32(out, p.window);
  put16(out, p.outboundStreams);
  put16(out, p.inboundStreams);
  put32(out, p.initialTsn);
  if (type == kInitAck) appendParameter(out, kStateCookie, cookie);
  const std::byte extensions[2] = {std::byte(kReconfig), std::byte(kForwardTsn)};
  appendParameter(out, kSupportedExtensions, extensions);
  appendParameter(out, kForwardTsnSupported, {});
  if (p.zeroChecksum) {
    std::byte method[4];
    write32(method, kZeroChecksumDtls);
    appendParameter(out, kZeroChecksumAcceptable, method);
  }
  for (auto u : unrecognized) appendParameter(out, kUnrecognizedParameter, u);
  endChunk(out, at);
}

void appendData(std::vector<std::byte>& out, const DataChunk& d) {
  const size_t at = out.size();
  out.resize(at + dataChunkSize(d.payload.size()));
  std::byte* p = out.data() + at;
  p[0] = std::byte(kData);
  p[1] = std::byte((d.ending ? kEnding : 0) | (d.beginning ? kBeginning : 0) | (d.unordered ? kUnordered : 0) |
                   (d.immediate ? kImmediate : 0));
  write16(p + 2, uint16_t(kDataHeader + d.payload.size()));
  write32(p + 4, d.tsn);
  write16(p + 8, d.stream);
  write16(p + 10, d.ssn);
  write32(p + 12, d.ppid);
  if (!d.payload.empty()) std::memcpy(p + kDataHeader, d.payload.data(), d.payload.size());
  const size_t end = kDataHeader + d.payload.size();
  std::memset(p + end, 0, dataChunkSize(d.payload.size()) - end);
}

void appendSack(std::vector<std::byte>& out, uint32_t cumulativeTsn, uint32_t window,
                std::span<const Reassembly::Gap> gaps, std::span<const uint32_t> duplicates) {
  const size_t at = beginChunk(out, kSack, 0);
  put32(out, cumulativeTsn);
  put32(out, window);
  put16(out, uint16_t(gaps.size()));
  put16(out, uint16_t(duplicates.size()));
  for (const auto& g : gaps) {
    put16(out, g.start);
    put16(out, g.end);
  }
  for (uint32_t d : duplicates) put32(out, d);
  endChunk(out, at);
}

void appendChunk(std::vector<std::byte>& out, uint8_t type, uint8_t flags, std::span<const std::byte> value) {
  const size_t at = beginChunk(out, type, flags);
  appendBytes(out, value);
  endChunk(out, at);
}

void appendCause(std::vector<std::byte>& out, uint8_t type, uint8_t flags, uint16_t cause,
                 std::span<const std::byte> info) {
  const size_t at = beginChunk(out, type, flags);
  appendParameter(out, cause, info);
  endChunk(out, at);
}

void appendErrorCause(std::vector<std::byte>& out, uint16_t cause, std::span<const std::byte> info) {
  appendParameter(out, cause, info);
}

void appendShutdown(std::vector<std::byte>& out, uint32_t cumulativeTsn) {
  const size_t at = beginChunk(out, kShutdown, 0);
  put32(out, cumulativeTsn);
  endChunk(out, at);
}

void appendHeartbeat(std::vector<std::byte>& out, const HeartbeatInfo& info) {
  const size_t at = beginChunk(out, kHeartbeat, 0);
  put16(out, kHeartbeatInfo);
  put16(out, uint16_t(kHeartbeatInfoLength));
  put32(out, uint32_t(info.nonce >> 32));
  put32(out, uint32_t(info.nonce));
  put32(out, uint32_t(info.sent >> 32));
  put32(out, uint32_t(info.sent));
  endChunk(out, at);
}

void appendForwardTsn(std::vector<std::byte>& out, uint32_t newCumulativeTsn, std::span<const StreamSkip> skipped) {
  const size_t at = beginChunk(out, kForwardTsn, 0);
  put32(out, newCumulativeTsn);
  for (const auto& s : skipped) {
    put16(out, s.stream);
    put16(out, s.ssn);
  }
  endChunk(out, at);
}

void appendReconfig(std::vector<std::byte>& out, const OutgoingReset* request, const ReconfigAnswer* response) {
  const size_t at = beginChunk(out, kReconfig, 0);
  if (request) {
    put16(out, kOutgoingResetRequest);
    put16(out, uint16_t(16 + 2 * request->streams.size()));
    put32(out, request->requestSequence);
    put32(out, request->responseSequence);
    put32(out, request->lastTsn);
    for (uint16_t s : request->streams) put16(out, s);
    out.resize(padded(out.size()));
  }
  if (response) {
    put16(out, kReconfigResponse);
    put16(out, 12);
    put32(out, response->responseSequence);
    put32(out, uint32_t(response->result));
  }
  endChunk(out, at);
}

}  // namespace rtc::sctp
