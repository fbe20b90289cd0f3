// Network byte order, for the protocols the library reads and writes
// itself (SCTP chunks, DCEP).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtc {

inline uint16_t read16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
inline uint32_t read32(const std::byte* p) { return uint32_t(read16(p)) << 16 | read16(p + 2); }

inline void put16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}
inline void put32(std::vector<std::byte>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v & 0xffff));
}

}  // namespace rtc
