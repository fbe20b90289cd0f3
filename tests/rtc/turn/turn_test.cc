// Two rtc peer connections in one process with "iceTransportPolicy" relay and
// a real TURN server (coturn) on loopback: every candidate either side
// gathers is a relayed one, and a checked transfer crosses the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <iostream>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "channel_transfer.h"
#include "rtc/rtc.h"
#include "impl/sdp.h"
#include "turn_server.h"

namespace turntest {
namespace {

using browsertest::ChannelTransfer;

constexpr size_t kBytes = 16u << 20;
// Hang guard, not a speed target.
constexpr auto kDeadline = std::chrono::seconds(60);

// Candidates on their way from one peer connection to the other. Handlers
// push them on the event thread; the test thread hands them over once the
// receiver has its remote description.
struct Mailbox {
  std::mutex mutex;
  std::deque<rtc::IceCandidate> queue;
  std::vector<std::string> gathered;
  bool ended = false;

  void push(const std::optional<rtc::IceCandidate>& c) {
    std::lock_guard lock(mutex);
    if (!c) {
      ended = true;
      return;
    }
    gathered.push_back(c->candidate);
    queue.push_back(*c);
  }
  std::deque<rtc::IceCandidate> take() {
    std::lock_guard lock(mutex);
    return std::exchange(queue, {});
  }
};

std::string typeOf(const std::string& candidate) {
  auto c = rtc::sdp::parseCandidate(candidate);
  return c.ok() ? c.value().type : "unreadable (" + c.error().text() + ")";
}

// What the process writes to stderr from now on; given back to stderr if
// the test returns before take().
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) std::cerr << testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

TEST(TurnRelay, TransferUsesRelayedCandidatesOnly) {
  auto program = TurnServer::find();
  if (!program) GTEST_SKIP() << "turnserver (coturn) is not installed";
  std::string error;
  auto turn = TurnServer::start(*program, error);
  ASSERT_TRUE(turn) << error;
  StderrCapture stderrCapture;

  rtc::Configuration config;
  config.iceServers = {rtc::IceServer{{turn->url()}, turn->username(), turn->password()}};
  config.iceTransportPolicy = rtc::IceTransportPolicy::Relay;
  auto a = rtc::PeerConnection::create(config);
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = rtc::PeerConnection::create(config);
  ASSERT_TRUE(b.ok()) << b.error().text();
  std::shared_ptr<rtc::PeerConnection> offerer = a.value(), answerer = b.value();

  Mailbox fromOfferer, fromAnswerer;
  ChannelTransfer sending(1, 2, kBytes), receiving(2, 1, kBytes);
  offerer->onIceCandidate([&](const std::optional<rtc::IceCandidate>& c) { fromOfferer.push(c); });
  answerer->onIceCandidate([&](const std::optional<rtc::IceCandidate>& c) { fromAnswerer.push(c); });
  answerer->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) { receiving.attach(std::move(dc)); });
  // Handlers refer to the locals above: close both before they go, also
  // when an assertion returns early.
  struct Closer {
    std::shared_ptr<rtc::PeerConnection> a, b;
    ~Closer() {
      a->close();
      b->close();
    }
  } closer{offerer, answerer};

  auto channel = offerer->createDataChannel("file");
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  sending.attach(channel.value());

  auto offer = offerer->createOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  ASSERT_FALSE(offerer->setLocalDescription(offer.value())) << "offerer setLocalDescription";
  ASSERT_FALSE(answerer->setRemoteDescription(offer.value())) << "answerer setRemoteDescription";
  auto answer = answerer->createAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_FALSE(answerer->setLocalDescription(answer.value())) << "answerer setLocalDescription";
  ASSERT_FALSE(offerer->setRemoteDescription(answer.value())) << "offerer setRemoteDescription";

  auto begin = std::chrono::steady_clock::now();
  while (!(sending.done() && receiving.done())) {
    ASSERT_EQ(sending.failure(), "");
    ASSERT_EQ(receiving.failure(), "");
    ASSERT_TRUE(std::chrono::steady_clock::now() < begin + kDeadline)
        << "offerer " << sending.progress() << "; answerer " << receiving.progress() << "\n"
        << turn->log();
    for (const auto& c : fromOfferer.take()) {
      EXPECT_EQ(typeOf(c.candidate), "relay") << c.candidate;
      auto e = answerer->addIceCandidate(c);
      EXPECT_FALSE(e) << c.candidate << ": " << e.text();
    }
    for (const auto& c : fromAnswerer.take()) {
      EXPECT_EQ(typeOf(c.candidate), "relay") << c.candidate;
      auto e = offerer->addIceCandidate(c);
      EXPECT_FALSE(e) << c.candidate << ": " << e.text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  std::cout << (kBytes >> 10) << " KiB each way through coturn in " << ms.count() << " ms\n";

  // Neither side may have gathered anything but relayed candidates, and the
  // local descriptions (which carry the candidates gathered) agree.
  for (Mailbox* m : {&fromOfferer, &fromAnswerer}) {
    std::lock_guard lock(m->mutex);
    EXPECT_FALSE(m->gathered.empty());
    for (const auto& c : m->gathered) {
      EXPECT_EQ(typeOf(c), "relay") << c;
      // Nor may a relayed one name the host address it was gathered from.
      auto parsed = rtc::sdp::parseCandidate(c);
      ASSERT_TRUE(parsed.ok()) << c;
      EXPECT_EQ(parsed.value().relatedAddress, "0.0.0.0") << c;
      EXPECT_EQ(parsed.value().relatedPort, 0) << c;
    }
  }
  for (const auto& pc : {offerer, answerer}) {
    auto local = pc->localDescription();
    ASSERT_TRUE(local);
    auto parsed = rtc::sdp::parse(local->sdp);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    for (const auto& c : parsed.value().candidates) EXPECT_EQ(typeOf(c), "relay") << c;
  }

  // Both peer connections relayed through coturn, not merely gathered there.
  size_t bound = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until && bound < 2;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    bound = sessionsWithChannel(turn->log()).size();
  EXPECT_GE(bound, 2u) << "coturn bound no channel for one of the peers:\n" << turn->log();

  // Closing releases both allocations at once (a refresh with lifetime 0
  // each) instead of leaving them on the server until they expire.
  offerer->close();
  answerer->close();
  std::set<std::string> made, released;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until && (made.empty() || released != made);
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const std::string log = turn->log();
    made = sessionsLogging(log, R"(new, realm=.*, lifetime=\d+)");
    released = sessionsLogging(log, R"(refreshed, realm=.*, lifetime=0\b)");
  }
  EXPECT_EQ(made.size(), 2u) << turn->log();
  EXPECT_EQ(released, made) << "an allocation was not released:\n" << turn->log();
  // libnice has nothing to tell the user.
  const std::string stderrText = stderrCapture.take();
  EXPECT_EQ(stderrText.find("libnice"), std::string::npos) << stderrText;
}

}  // namespace
}  // namespace turntest
