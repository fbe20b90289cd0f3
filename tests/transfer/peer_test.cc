#include "transfer/peer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log_line.h"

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

// A peer connection that only takes candidates: it refuses them, as the
// library does, until it has a remote description, and records the rest.
class CandidateSink : public rtc::PeerConnection {
 public:
  rtc::Result<rtc::SessionDescription> createOffer() override { return rtc::Error("unused"); }
  rtc::Result<rtc::SessionDescription> createAnswer() override { return rtc::Error("unused"); }
  rtc::Error setLocalDescription(const rtc::SessionDescription&) override { return rtc::Error("unused"); }
  rtc::Error setRemoteDescription(const rtc::SessionDescription&) override {
    described = true;
    return {};
  }
  std::optional<rtc::SessionDescription> localDescription() const override { return std::nullopt; }
  void onIceCandidate(std::function<void(const std::optional<rtc::IceCandidate>&)>) override {}
  rtc::Error addIceCandidate(const rtc::IceCandidate& c) override {
    if (!described) return rtc::Error("no remote description");
    applied.push_back(c.candidate);
    return {};
  }
  rtc::Result<std::shared_ptr<rtc::DataChannel>> createDataChannel(const std::string&) override {
    return rtc::Error("unused");
  }
  void onDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)>) override {}
  void close() override {}

  bool described = false;
  std::vector<std::string> applied;
};

// The peer's candidates that come before our peer connection or before its
// remote description are held, in order, up to the limit, and applied once
// the description is set; beyond the limit they meet what a candidate that
// comes too early meets, with its log line. A peer whose description
// carries no candidates connects only through these.
TEST(RemoteCandidates, HeldUntilTheRemoteDescriptionThenApplied) {
  struct Case {
    const char* what;
    size_t capacity;
    int beforeConnection, beforeDescription, after;  // candidates sent at each stage
    std::vector<std::string> applied;                // candidate numbers, in the order applied
    std::vector<std::string> logged;
  } cases[] = {
      {"all before the connection", 4, 3, 0, 0, {"1", "2", "3"}, {}},
      {"all before the description", 4, 0, 3, 0, {"1", "2", "3"}, {}},
      {"some at each stage, in order", 4, 1, 2, 2, {"1", "2", "3", "4", "5"}, {}},
      {"after the description, at once", 4, 0, 0, 2, {"1", "2"}, {}},
      {"beyond the limit without a connection", 2, 3, 0, 1, {"1", "2", "4"}, {"got candidate for null PC"}},
      {"beyond the limit without a description", 2, 0, 3, 0, {"1", "2"},
       {"AddIceCandidate: no remote description"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteCandidates held(c.capacity);
    CandidateSink pc;
    int n = 0;
    auto next = [&] {
      ++n;
      return nlohmann::json{{"candidate", std::to_string(n)}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < c.beforeConnection; ++i) held.add(nullptr, next());
    for (int i = 0; i < c.beforeDescription; ++i) held.add(&pc, next());
    ASSERT_FALSE(pc.setRemoteDescription({rtc::SdpType::Answer, ""}));
    held.remoteDescriptionSet(pc);
    for (int i = 0; i < c.after; ++i) held.add(&pc, next());
    std::istringstream err(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string l; std::getline(err, l);) lines.push_back(l);
    EXPECT_EQ(pc.applied, c.applied);
    EXPECT_EQ(test::logMessages(lines), c.logged);
  }
}

}  // namespace
}  // namespace gd
