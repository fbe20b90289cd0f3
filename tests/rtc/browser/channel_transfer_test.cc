// patternOffset() places a received message in the checked stream; needs no
// browser.
#include "channel_transfer.h"

#include <gtest/gtest.h>

#include <vector>

namespace browsertest {
namespace {

std::vector<std::byte> stream(uint32_t seed, uint64_t from, size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(patternByte(seed, from + i));
  return out;
}

TEST(PatternOffset, PlacesAMessageOrSaysItMatchesNothing) {
  constexpr uint32_t kSeed = 44;
  constexpr uint64_t kLimit = 16u << 20;
  std::vector<std::byte> damaged = stream(kSeed, 16384, 16384);
  damaged[5] ^= std::byte{1};
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    std::optional<uint64_t> want;
  } cases[] = {
      {"the first message", stream(kSeed, 0, 16384), 0},
      {"a message that came early", stream(kSeed, 23 * 16384, 16384), 23 * 16384},
      {"the last, shorter message", stream(kSeed, kLimit - 16384, 1000), kLimit - 16384},
      {"off the message boundaries", stream(kSeed, 7, 16384), std::nullopt},
      {"damaged in its first bytes", damaged, std::nullopt},
      {"from beyond the limit", stream(kSeed, kLimit, 64), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(patternOffset(kSeed, c.bytes, kLimit, 16384), c.want) << c.what;
}

}  // namespace
}  // namespace browsertest
