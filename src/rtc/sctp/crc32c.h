// CRC32c (Castagnoli), the checksum of SCTP packets (RFC 9260 appendix B).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc::sctp {

// The CRC32c of an SCTP packet as its checksum field holds it (the field
// itself, bytes 8..11, counted as zero), in the byte order to store with
// memcpy. With the CPU's CRC32c instruction where there is one.
uint32_t packetChecksum(std::span<const std::byte> packet);

// The same without the instruction: the reference the fast path is tested
// against.
uint32_t packetChecksumPortable(std::span<const std::byte> packet);

}  // namespace rtc::sctp
