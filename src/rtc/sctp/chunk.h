// SCTP packets as they travel (RFC 9260 3, RFC 3758, RFC 6525, RFC 9653):
// the common header, the chunks we meet and their parameters, read from a
// packet and written into one.
//
// Reading works on spans into the packet: nothing is copied, nothing is
// read past a length the packet or an enclosing chunk gives, and a length
// that does not fit is refused (the read returns false or nullopt).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "impl/big_endian.h"
#include "sctp/reassembly.h"

namespace rtc::sctp {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChunkHeader = 4;
constexpr size_t kDataHeader = 16;  // chunk header, TSN, stream, SSN, PPID

// Chunk types.
constexpr uint8_t kData = 0, kInit = 1, kInitAck = 2, kSack = 3, kHeartbeat = 4, kHeartbeatAck = 5,
                  kAbort = 6, kShutdown = 7, kShutdownAck = 8, kError = 9, kCookieEcho = 10,
                  kCookieAck = 11, kShutdownComplete = 14, kNrSack = 16, kIData = 64, kReconfig = 130,
                  kPad = 0x84, kForwardTsn = 192;

// Parameter types of INIT and INIT-ACK.
constexpr uint16_t kStateCookie = 7, kUnrecognizedParameter = 8, kZeroChecksumAcceptable = 0x8001,
                   kSupportedExtensions = 0x8008, kForwardTsnSupported = 0xc000;
// The error detection method of RFC 9653 that DTLS provides.
constexpr uint32_t kZeroChecksumDtls = 1;

// Error causes (ABORT, ERROR).
constexpr uint16_t kInvalidStream = 1, kMissingParameter = 2, kStaleCookie = 3,
                   kUnresolvableAddress = 5, kUnrecognizedChunk = 6, kInvalidParameter = 7,
                   kUnrecognizedParameters = 8, kNoUserData = 9, kUserAbort = 12,
                   kProtocolViolation = 13;

// RE-CONFIG parameters (RFC 6525 4) and results (4.4).
constexpr uint16_t kOutgoingResetRequest = 13, kIncomingResetRequest = 14, kSsnTsnResetRequest = 15,
                   kReconfigResponse = 16, kAddOutgoingStreams = 17, kAddIncomingStreams = 18;
enum class ReconfigResult : uint32_t {
  NothingToDo = 0,
  Performed = 1,
  Denied = 2,
  WrongSsn = 3,
  InProgressAlready = 4,
  BadSequence = 5,
  InProgress = 6,
};

// What RFC 9260 3.2 and 3.2.1 say to do with a chunk or parameter whose
// type we do not know, from its upper two bits.
struct Unknown {
  bool skip;    // go on with the rest (else: stop, drop the rest)
  bool report;  // tell the peer (ERROR, or in an INIT-ACK)
};
inline Unknown unknownChunk(uint8_t type) { return {(type & 0x80) != 0, (type & 0x40) != 0}; }
inline Unknown unknownParameter(uint16_t type) { return {(type & 0x8000) != 0, (type & 0x4000) != 0}; }

struct CommonHeader {
  uint16_t sourcePort = 0, destinationPort = 0;
  uint32_t tag = 0;
};

// One chunk of a packet: its header and value, padding left out.
struct Chunk {
  uint8_t type = 0, flags = 0;
  std::span<const std::byte> value;  // after the 4-byte header
  std::span<const std::byte> whole;  // header and value
};

// Reads the common header and splits the packet into chunks. False when the
// packet is shorter than a header, has no chunk, or a chunk's length is
// below its header or runs past the packet (the last chunk may omit its
// padding). `chunks` is cleared first and reused to keep allocations out of
// the packet path.
bool readPacket(std::span<const std::byte> packet, CommonHeader& header, std::vector<Chunk>& chunks);

// Calls f(type, chunk) for each whole chunk of a packet, its padding left
// out; stops at the first malformed length.
template <typename F>
void forEachChunk(std::span<const std::byte> packet, F f) {
  size_t at = kCommonHeader;
  while (at + kChunkHeader <= packet.size()) {
    const size_t length = read16(packet.data() + at + 2);
    if (length < kChunkHeader || at + length > packet.size()) return;
    f(uint8_t(packet[at]), packet.subspan(at, length));
    at += (length + 3) & ~size_t(3);
  }
}

// A TLV parameter (or error cause), padding left out.
struct Parameter {
  uint16_t type = 0;
  std::span<const std::byte> value;  // after the 4-byte header
  std::span<const std::byte> whole;
};
// Splits `bytes` into parameters; false on a length that does not fit.
bool readParameters(std::span<const std::byte> bytes, std::vector<Parameter>& out);

// INIT and INIT-ACK.
struct Init {
  uint32_t tag = 0;     // initiate tag
  uint32_t window = 0;  // a_rwnd
  uint16_t outboundStreams = 0, inboundStreams = 0;
  uint32_t initialTsn = 0;
  bool forwardTsn = false;    // FORWARD-TSN supported
  bool reconfig = false;      // RE-CONFIG listed among the supported extensions
  bool zeroChecksum = false;  // zero checksum acceptable with DTLS
  std::span<const std::byte> cookie;  // INIT-ACK's state cookie
  // Parameters we do not know whose type says to report them.
  std::vector<std::span<const std::byte>> unrecognized;
  bool stopped = false;  // an unknown parameter said to stop reading
};
std::optional<Init> readInit(const Chunk& chunk);

struct Sack {
  uint32_t cumulativeTsn = 0;
  uint32_t window = 0;
  std::span<const std::byte> gaps;  // 4 bytes a block
  std::span<const std::byte> duplicates;
  size_t gapCount() const { return gaps.size() / 4; }
  uint16_t gapStart(size_t i) const { return read16(gaps.data() + 4 * i); }
  uint16_t gapEnd(size_t i) const { return read16(gaps.data() + 4 * i + 2); }
};
std::optional<Sack> readSack(const Chunk& chunk);

// DATA: the payload may be empty here (the association refuses it).
std::optional<DataChunk> readData(const Chunk& chunk);

struct ForwardTsn {
  uint32_t newCumulativeTsn = 0;
  std::vector<StreamSkip> skipped;
};
std::optional<ForwardTsn> readForwardTsn(const Chunk& chunk);

// SHUTDOWN's cumulative TSN ack.
std::optional<uint32_t> readShutdown(const Chunk& chunk);

// What our HEARTBEAT carries in its Heartbeat Info parameter (RFC 9260
// 3.3.5) and its HEARTBEAT-ACK echoes: which heartbeat it is, and when it
// left (the sender's clock, in its own units).
struct HeartbeatInfo {
  uint64_t nonce = 0;
  uint64_t sent = 0;
};
// Of a HEARTBEAT-ACK; nullopt when its information is not one we write.
std::optional<HeartbeatInfo> readHeartbeatAck(const Chunk& chunk);

// One parameter of a RE-CONFIG chunk.
struct ReconfigParameter {
  uint16_t type = 0;
  uint32_t requestSequence = 0;  // of a request; of the request answered for a response
  // Outgoing reset request.
  uint32_t responseSequence = 0;
  uint32_t lastTsn = 0;
  std::vector<uint16_t> streams;  // empty: all
  // Response.
  ReconfigResult result = ReconfigResult::Denied;
};
// False when the chunk holds no parameter or a malformed one.
bool readReconfig(const Chunk& chunk, std::vector<ReconfigParameter>& out);

// --- writing
// Each append adds one whole chunk, padded to 4 bytes, to `out`.

// Starts a packet in `out` (cleared first); the checksum is left zero.
void startPacket(std::vector<std::byte>& out, const CommonHeader& header);
// Writes the checksum (or zero, when the peer takes zero checksums).
void finishPacket(std::vector<std::byte>& out, bool zeroChecksum);

struct InitParameters {
  uint32_t tag = 0, window = 0;
  uint16_t outboundStreams = 0, inboundStreams = 0;
  uint32_t initialTsn = 0;
  bool zeroChecksum = false;
};
// INIT, or INIT-ACK with a cookie and the parameters of the INIT to report.
void appendInit(std::vector<std::byte>& out, uint8_t type, const InitParameters& p,
                std::span<const std::byte> cookie = {},
                std::span<const std::span<const std::byte>> unrecognized = {});
void appendData(std::vector<std::byte>& out, const DataChunk& chunk);
// Bytes a DATA chunk of `payload` bytes takes, padding included.
inline size_t dataChunkSize(size_t payload) { return (kDataHeader + payload + 3) & ~size_t(3); }
void appendSack(std::vector<std::byte>& out, uint32_t cumulativeTsn, uint32_t window,
                std::span<const Reassembly::Gap> gaps, std::span<const uint32_t> duplicates);
inline size_t sackSize(size_t gaps, size_t duplicates) { return 16 + 4 * gaps + 4 * duplicates; }
// A chunk of a type, its flags and a value.
void appendChunk(std::vector<std::byte>& out, uint8_t type, uint8_t flags,
                 std::span<const std::byte> value = {});
// ABORT or ERROR with one cause.
void appendCause(std::vector<std::byte>& out, uint8_t type, uint8_t flags, uint16_t cause,
                 std::span<const std::byte> info = {});
// One error cause alone, padded: an ERROR's value is one or more of them.
void appendErrorCause(std::vector<std::byte>& out, uint16_t cause, std::span<const std::byte> info);
inline size_t errorCauseSize(size_t info) { return (4 + info + 3) & ~size_t(3); }
void appendShutdown(std::vector<std::byte>& out, uint32_t cumulativeTsn);
void appendHeartbeat(std::vector<std::byte>& out, const HeartbeatInfo& info);
void appendForwardTsn(std::vector<std::byte>& out, uint32_t newCumulativeTsn,
                      std::span<const StreamSkip> skipped);
// RE-CONFIG with one outgoing reset request, one response, or both.
struct OutgoingReset {
  uint32_t requestSequence, responseSequence, lastTsn;
  std::span<const uint16_t> streams;
};
struct ReconfigAnswer {
  uint32_t responseSequence;
  ReconfigResult result;
};
void appendReconfig(std::vector<std::byte>& out, const OutgoingReset* request,
                    const ReconfigAnswer* response);

// The T bit of ABORT and SHUTDOWN-COMPLETE: the tag is the sender's own.
constexpr uint8_t kTagReflected = 1;
// DATA flags.
constexpr uint8_t kEnding = 1, kBeginning = 2, kUnordered = 4, kImmediate = 8;

}  // namespace rtc::sctp
