#include "sctp/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace rtc::sctp {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78;  // reflected

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

uint32_t update(uint32_t c, const unsigned char* p, size_t n) {
  for (; n; --n) c = kTable[(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

// The stored form: the CRC's bytes least significant first (RFC 9260
// appendix B), which on a little-endian host is the value itself.
uint32_t stored(uint32_t crc) {
  const unsigned char b[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                              static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardware(const unsigned char* p, size_t n) {
  // The header with its checksum field zeroed, then the rest.
  uint64_t head;
  std::memcpy(&head, p, 8);
  uint64_t c = _mm_crc32_u64(0xffffffffu, head);
  uint32_t c32 = _mm_crc32_u32(uint32_t(c), 0);
  const unsigned char* q = p + 12;
  size_t m = n - 12;
  c = c32;
  uint64_t v;
  for (; m >= 8; q += 8, m -= 8) {
    std::memcpy(&v, q, 8);
    c = _mm_crc32_u64(c, v);
  }
  c32 = uint32_t(c);
  for (; m; --m) c32 = _mm_crc32_u8(c32, *q++);
  return ~c32;
}
#endif

}  // namespace

uint32_t packetChecksumPortable(std::span<const std::byte> packet) {
  auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  const size_t n = packet.size();
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  uint32_t c = 0xffffffffu;
  if (n >= 12) {
    c = update(c, p, 8);
    c = update(c, kZero, 4);
    c = update(c, p + 12, n - 12);
  } else {
    c = update(c, p, n);
  }
  return stored(~c);
}

uint32_t packetChecksum(std::span<const std::byte> packet) {
#if defined(__x86_64__)
  static const bool kHardware = __builtin_cpu_supports("sse4.2");
  if (kHardware && packet.size() >= 12)
    return stored(hardware(reinterpret_cast<const unsigned char*>(packet.data()), packet.size()));
#endif
  return packetChecksumPortable(packet);
}

}  // namespace rtc::sctp
