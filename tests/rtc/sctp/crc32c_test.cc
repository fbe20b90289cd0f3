// The checksum: the CPU's instruction and the table agree, and both give
// the known value.
#include "sctp/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace rtc::sctp {
namespace {

TEST(Crc32cTest, KnownVector) {
  // RFC 3720 B.4: 32 bytes of zeros give CRC32c 0x8a9136aa, stored on the
  // wire as aa 36 91 8a.
  std::vector<std::byte> zeros(32);
  for (uint32_t sum : {packetChecksum(zeros), packetChecksumPortable(zeros)}) {
    unsigned char wire[4];
    std::memcpy(wire, &sum, 4);
    EXPECT_EQ(wire[0], 0xaa);
    EXPECT_EQ(wire[1], 0x36);
    EXPECT_EQ(wire[2], 0x91);
    EXPECT_EQ(wire[3], 0x8a);
  }
}

TEST(Crc32cTest, FastPathMatchesTheTableAndIgnoresTheChecksumField) {
  std::mt19937 random(42);
  for (size_t size : {12u, 13u, 16u, 19u, 20u, 28u, 100u, 1199u, 1200u, 1201u, 9000u}) {
    std::vector<std::byte> packet(size);
    for (auto& b : packet) b = std::byte(random());
    std::vector<std::byte> zeroed = packet;
    std::memset(zeroed.data() + 8, 0, 4);
    const uint32_t expected = packetChecksumPortable(zeroed);
    EXPECT_EQ(packetChecksum(packet), expected) << size;
    EXPECT_EQ(packetChecksumPortable(packet), expected) << size;
    packet[size > 12 ? size - 1 : 0] ^= std::byte(1);
    EXPECT_NE(packetChecksum(packet), expected) << size;
  }
}

}  // namespace
}  // namespace rtc::sctp
