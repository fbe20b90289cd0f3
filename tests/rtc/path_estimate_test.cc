// The path estimate from SCTP packets: a sender's flow of DATA chunks and
// the SACKs for it, on a made-up clock.
#include "impl/path_estimate.h"

#include "sctp_packets.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

using namespace test;

using namespace std::chrono_literals;
using Clock = PathEstimate::Clock;

// A sender at 1 MB/s (one 1000-byte chunk per millisecond) on a 50 ms path
// whose receiver acknowledges each chunk. `lost` is missing until it is
// resent one RTT after the hole shows, meanwhile the receiver reports what
// follows it in a gap block. Returns the largest rate reported.
uint64_t runFlow(PathEstimate& e, uint32_t first, int chunks, int lost = -1) {
  const auto start = Clock::now();
  const auto rtt = 50ms;
  std::vector<std::pair<Clock::time_point, std::vector<std::byte>>> acks;
  uint64_t largest = 0;
  size_t nextAck = 0;
  bool holeOpen = false;
  for (int i = 0; i < chunks + 200; ++i) {
    const auto now = start + i * 1ms;
    while (nextAck < acks.size() && acks[nextAck].first <= now) {
      e.received(acks[nextAck].second, acks[nextAck].first);
      largest = std::max(largest, e.deliveryRate(acks[nextAck].first));
      ++nextAck;
    }
    if (i < chunks) e.sent(dataPacket(first + i, 1000), now);
    if (i == lost + 50) e.sent(dataPacket(first + lost, 1000), now);  // resent
    if (i >= chunks) continue;
    // What the receiver would say once chunk i arrives.
    if (i == lost) {
      holeOpen = true;
      continue;
    }
    std::vector<std::byte> sack;
    if (holeOpen && i < lost + 50) {
      sack = sackPacket(first + lost - 1, {{2, uint16_t(i - lost + 1)}});
    } else {
      holeOpen = false;
      sack = sackPacket(first + i);
    }
    acks.emplace_back(now + rtt, std::move(sack));
  }
  return largest;
}

TEST(PathEstimateTest, MeasuresTheRttAndTheRateOfASteadyFlow) {
  for (uint32_t first : {1u, 0xfffffe00u}) {  // also across the TSN wrap
    PathEstimate e;
    const uint64_t largest = runFlow(e, first, 2000);
    EXPECT_EQ(e.minRtt(), 50ms) << first;
    EXPECT_EQ(e.delivered(), 2000u * 1000) << first;
    EXPECT_EQ(e.resent(), 0u) << first;
    EXPECT_GT(largest, 950'000u) << first;
    EXPECT_LT(largest, 1'050'000u) << first;
  }
}

TEST(PathEstimateTest, AFilledHoleDoesNotShowAFasterPath) {
  // When the resent chunk arrives the cumulative acknowledgement jumps a
  // window ahead; what the gap blocks covered was counted as it arrived.
  PathEstimate e;
  const uint64_t largest = runFlow(e, 100, 2000, 1000);
  EXPECT_EQ(e.delivered(), 2000u * 1000);
  EXPECT_EQ(e.resent(), 1u);
  EXPECT_LT(largest, 1'100'000u);
  EXPECT_EQ(e.minRtt(), 50ms);
}

TEST(PathEstimateTest, TheRateLapsesWhenNothingIsAcknowledged) {
  PathEstimate e;
  runFlow(e, 1, 500);
  const auto later = Clock::now() + 10s;
  EXPECT_EQ(e.deliveryRate(later), 0u);
}

TEST(PathEstimateTest, MalformedPacketsAreIgnored) {
  PathEstimate e;
  const auto now = Clock::now();
  e.sent(dataPacket(7, 1000), now);
  std::vector<std::vector<std::byte>> bad;
  auto sack = sackPacket(7, {{2, 5}});
  bad.push_back({sack.begin(), sack.begin() + 20});         // cut inside the chunk
  auto longer = sack;
  longer[15] = std::byte(200);                               // length past the end
  bad.push_back(longer);
  auto shorter = sack;
  shorter[14] = shorter[15] = std::byte(0);                  // length 0
  bad.push_back(shorter);
  bad.push_back(std::vector<std::byte>(11));                 // not even a header
  for (const auto& p : bad) e.received(p, now + 1ms);
  EXPECT_EQ(e.delivered(), 0u);
  auto manyGaps = sackPacket(7);
  manyGaps[25] = std::byte(0xff);  // gap blocks past the end: the rest still counts
  e.received(manyGaps, now + 2ms);
  EXPECT_EQ(e.delivered(), 1000u);
}

}  // namespace
}  // namespace rtc
