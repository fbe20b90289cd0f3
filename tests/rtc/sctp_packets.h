// SCTP packets built by hand for the units that read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "impl/big_endian.h"

namespace rtc::test {

// An SCTP packet of one chunk; the common header's contents do not matter.
inline std::vector<std::byte> packet() {
  std::vector<std::byte> p;
  p.reserve(64);
  p.resize(12);
  return p;
}

inline std::vector<std::byte> dataPacket(uint32_t tsn, uint32_t bytes) {
  std::vector<std::byte> p = packet();
  p.push_back(std::byte(0));     // DATA
  p.push_back(std::byte(3));     // B and E
  put16(p, 16 + bytes);
  put32(p, tsn);
  put32(p, 0);  // stream, sequence
  put32(p, 0);  // PPID
  p.resize(p.size() + ((bytes + 3) & ~3u));
  return p;
}

struct Gap {
  uint16_t start, end;
};

inline std::vector<std::byte> sackPacket(uint32_t cum, std::vector<Gap> gaps = {}) {
  std::vector<std::byte> p = packet();
  p.push_back(std::byte(3));  // SACK
  p.push_back(std::byte(0));
  put16(p, uint32_t(16 + 4 * gaps.size()));
  put32(p, cum);
  put32(p, 1 << 20);  // a_rwnd
  put16(p, uint32_t(gaps.size()));
  put16(p, 0);
  for (Gap g : gaps) {
    put16(p, g.start);
    put16(p, g.end);
  }
  return p;
}

}  // namespace rtc::test
