// The SCTP unit: our checksum must equal usrsctp's own, since peers that
// verify it (browsers) drop packets whose CRC32c is wrong.
#include "impl/sctp.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <vector>

namespace rtc {
namespace {

TEST(SctpChecksumTest, MatchesUsrsctpForManySizes) {
  std::mt19937 random(42);
  for (size_t size : {12u, 13u, 16u, 20u, 28u, 100u, 1199u, 1200u, 1201u}) {
    std::vector<unsigned char> packet(size);
    for (auto& b : packet) b = static_cast<unsigned char>(random());
    std::vector<unsigned char> zeroed = packet;
    std::memset(zeroed.data() + 8, 0, 4);
    const uint32_t expected = usrsctp_crc32c(zeroed.data(), zeroed.size());
    // The current contents of the checksum field must not matter.
    EXPECT_EQ(sctpChecksum(std::as_bytes(std::span(packet))), expected) << size;
    EXPECT_EQ(sctpChecksum(std::as_bytes(std::span(zeroed))), expected) << size;
  }
}

TEST(SctpChecksumTest, KnownVector) {
  // RFC 3720 B.4: 32 bytes of zeros give CRC32c 0x8a9136aa; stored on the
  // wire as aa 36 91 8a. Header bytes 8..11 are zero here anyway.
  std::vector<std::byte> zeros(32);
  const uint32_t sum = sctpChecksum(zeros);
  unsigned char wire[4];
  std::memcpy(wire, &sum, 4);
  EXPECT_EQ(wire[0], 0xaa);
  EXPECT_EQ(wire[1], 0x36);
  EXPECT_EQ(wire[2], 0x91);
  EXPECT_EQ(wire[3], 0x8a);
}

}  // namespace
}  // namespace rtc
