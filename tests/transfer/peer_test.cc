#include "transfer/peer.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

// A snapshot is the configuration as it was when taken: replacing the
// configuration, or removing it, leaves a snapshot already taken whole.
TEST(RtcConfig, SnapshotsSurviveReplacement) {
  RtcConfigSlot slot;
  EXPECT_EQ(slot.snapshot(), nullptr);
  slot.set(std::nullopt);
  EXPECT_EQ(slot.snapshot(), nullptr);

  RtcConfiguration first;
  first.iceServers.push_back(IceServer{{"stun:127.0.0.1:3478"}, "", "", std::nullopt, std::nullopt});
  slot.set(first);
  std::shared_ptr<const RtcConfiguration> a = slot.snapshot();
  ASSERT_NE(a, nullptr);

  RtcConfiguration second;
  second.iceTransportPolicy = IceTransportPolicy::Relay;
  slot.set(second);
  std::shared_ptr<const RtcConfiguration> b = slot.snapshot();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a, first);
  EXPECT_EQ(*b, second);

  slot.set(std::nullopt);
  EXPECT_EQ(slot.snapshot(), nullptr);
  EXPECT_EQ(*a, first);
  EXPECT_EQ(*b, second);
}

}  // namespace
}  // namespace gd
