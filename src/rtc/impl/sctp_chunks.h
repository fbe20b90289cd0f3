// Reading SCTP packets as they pass between usrsctp and DTLS: the chunk
// types we look at and a walk over a packet's chunks.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <span>

#include "impl/big_endian.h"

namespace rtc::sctp {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChunkHeader = 4;
constexpr uint8_t kData = 0, kSack = 3, kHeartbeat = 4, kHeartbeatAck = 5, kNrSack = 16,
                  kIData = 64, kPad = 0x84;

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

}  // namespace rtc::sctp
