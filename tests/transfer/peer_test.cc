#include "transfer/peer.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

// A snapshot is the configuration as it was when taken: replacing the
// configuration, or removing it, leaves a snapshot already taken whole.
TEST(RtcConfig, SnapshotsSurviveReplacement) {
  setRtcConfig(std::nullopt);
  EXPECT_EQ(rtcConfigSnapshot(), nullptr);

  RtcConfiguration first;
  first.iceServers.push_back(IceServer{{"stun:127.0.0.1:3478"}, "", "", std::nullopt, std::nullopt});
  setRtcConfig(first);
  std::shared_ptr<const RtcConfiguration> a = rtcConfigSnapshot();
  ASSERT_NE(a, nullptr);

  RtcConfiguration second;
  second.iceTransportPolicy = IceTransportPolicy::Relay;
  setRtcConfig(second);
  std::shared_ptr<const RtcConfiguration> b = rtcConfigSnapshot();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a, first);
  EXPECT_EQ(*b, second);

  setRtcConfig(std::nullopt);
  EXPECT_EQ(rtcConfigSnapshot(), nullptr);
  EXPECT_EQ(*a, first);
  EXPECT_EQ(*b, second);
}

}  // namespace
}  // namespace gd
