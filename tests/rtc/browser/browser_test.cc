// The rtc library with headless Chromium as its peer, in both roles: 16 MiB
// each way over the data channel "file", every byte checked at both ends.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "browser_fixture.h"
#include "channel_transfer.h"
#include "rtc/rtc.h"
#include "impl/sdp.h"

namespace browsertest {
namespace {

using nlohmann::json;

// Our end of one transfer. The handlers run on the peer connection's event
// thread; the test thread reads the outcome under mutex_.
class LibraryPeer {
 public:
  LibraryPeer(PageHub& hub, std::string session, uint32_t sendSeed, uint32_t recvSeed, size_t bytes)
      : hub_(hub), session_(std::move(session)), transfer_(sendSeed, recvSeed, bytes) {}
  // close() returns only when no handler runs any more, so members stay
  // valid for every handler call.
  ~LibraryPeer() {
    if (pc_) pc_->close();
  }

  std::string start(bool offer) {
    auto pc = rtc::PeerConnection::create(rtc::Configuration{});
    if (!pc.ok()) return "create: " + pc.error().text();
    pc_ = pc.value();
    pc_->onIceCandidate([this](const std::optional<rtc::IceCandidate>& c) { onCandidate(c); });
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) { transfer_.attach(std::move(dc)); });
    if (!offer) return "";
    auto dc = pc_->createDataChannel("file");
    if (!dc.ok()) return "createDataChannel: " + dc.error().text();
    transfer_.attach(dc.value());
    auto description = pc_->createOffer();
    if (!description.ok()) return "createOffer: " + description.error().text();
    if (auto e = pc_->setLocalDescription(description.value())) return "setLocalDescription: " + e.text();
    hub_.toPage(session_, {{"kind", "description"}, {"type", "offer"}, {"sdp", description.value().sdp}});
    return "";
  }

  // A description or candidate from the page; empty on success.
  std::string handle(const json& m) {
    std::string kind = m.value("kind", "");
    if (kind == "description") {
      std::string type = m.value("type", "");
      rtc::SessionDescription d{type == "offer" ? rtc::SdpType::Offer : rtc::SdpType::Answer, m.value("sdp", "")};
      if (auto e = pc_->setRemoteDescription(d)) return "setRemoteDescription: " + e.text();
      haveRemote_ = true;
      if (type == "offer") {
        auto answer = pc_->createAnswer();
        if (!answer.ok()) return "createAnswer: " + answer.error().text();
        if (auto e = pc_->setLocalDescription(answer.value())) return "setLocalDescription: " + e.text();
        hub_.toPage(session_, {{"kind", "description"}, {"type", "answer"}, {"sdp", answer.value().sdp}});
      }
      for (const auto& c : early_)
        if (auto e = pc_->addIceCandidate(c)) return "addIceCandidate " + c.candidate + ": " + e.text();
      early_.clear();
      return "";
    }
    if (kind == "candidate") {
      const json& j = m["candidate"];
      // The end of the page's gathering, or Chromium's empty end marker.
      if (!j.is_object() || j.value("candidate", "").empty()) return "";
      rtc::IceCandidate c;
      c.candidate = j.value("candidate", "");
      if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.sdpMid = j["sdpMid"].get<std::string>();
      if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_unsigned())
        c.sdpMLineIndex = j["sdpMLineIndex"].get<uint16_t>();
      if (j.contains("usernameFragment") && j["usernameFragment"].is_string())
        c.usernameFragment = j["usernameFragment"].get<std::string>();
      if (!haveRemote_) {
        early_.push_back(c);
        return "";
      }
      if (auto e = pc_->addIceCandidate(c)) return "addIceCandidate " + c.candidate + ": " + e.text();
    }
    return "";
  }

  const ChannelTransfer& transfer() const { return transfer_; }
  void close() { pc_->close(); }
  std::vector<std::string> candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
  }

 private:
  void onCandidate(const std::optional<rtc::IceCandidate>& c) {
    if (!c) {
      hub_.toPage(session_, {{"kind", "candidate"}, {"candidate", nullptr}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      candidates_.push_back(c->candidate);
    }
    json j = {{"candidate", c->candidate}};
    j["sdpMid"] = c->sdpMid.value_or("0");
    j["sdpMLineIndex"] = c->sdpMLineIndex.value_or(0);
    if (c->usernameFragment) j["usernameFragment"] = *c->usernameFragment;
    hub_.toPage(session_, {{"kind", "candidate"}, {"candidate", j}});
  }

  PageHub& hub_;
  const std::string session_;
  ChannelTransfer transfer_;
  std::shared_ptr<rtc::PeerConnection> pc_;

  // Test thread only.
  bool haveRemote_ = false;
  std::vector<rtc::IceCandidate> early_;

  mutable std::mutex mutex_;  // guards candidates_
  std::vector<std::string> candidates_;
};

class LibraryWithBrowser : public BrowserTest {
 protected:
  void transfer(bool libraryOffers) {
    LibraryPeer peer(*hub_, "p", 33, 44, kTransferBytes);
    openPage("p", libraryOffers ? "answer" : "offer", 44, 33);
    if (HasFatalFailure()) return;
    ASSERT_EQ(peer.start(libraryOffers), "");

    auto begin = std::chrono::steady_clock::now();
    auto until = begin + kTransferDeadline;
    std::optional<json> result;
    const ChannelTransfer& ours = peer.transfer();
    while (!(result && ours.done())) {
      ASSERT_EQ(ours.failure(), "") << ours.progress();
      if (result) {
        ASSERT_TRUE(result->value("ok", false)) << result->value("detail", "") << "; library " << ours.progress();
      }
      ASSERT_TRUE(std::chrono::steady_clock::now() < until) << "transfer did not finish: library " << ours.progress();
      auto in = hub_->next(std::chrono::milliseconds(100));
      if (!in) continue;
      std::string kind = in->message.value("kind", "");
      if (kind == "result") {
        result = in->message;
      } else if (kind == "log") {
        std::cout << "page: " << in->message.value("text", "") << "\n";
      } else {
        ASSERT_EQ(peer.handle(in->message), "") << in->message.dump();
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::cout << "page: " << result->value("detail", "") << "\nlibrary: 16 MiB each way, " << ms.count()
              << " ms from the offer to both sides done\n";
    // What we handed to the browser must be valid candidate attributes.
    auto cands = peer.candidates();
    EXPECT_FALSE(cands.empty());
    for (const auto& c : cands) EXPECT_TRUE(rtc::sdp::parseCandidate(c).ok()) << c;

    // Closing one end closes the channel at the other: the offerer's side
    // closes, the answerer's must see it.
    auto closeBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (libraryOffers) {
      peer.close();
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(closeBy - std::chrono::steady_clock::now());
        auto in = hub_->next(std::max(left, std::chrono::milliseconds(0)));
        ASSERT_TRUE(in) << "the page did not see the channel close";
        if (in->message.value("kind", "") == "closed") break;
      }
    } else {
      hub_->toPage("p", {{"kind", "close"}});
      while (!ours.closed()) {
        ASSERT_TRUE(std::chrono::steady_clock::now() < closeBy) << "no close event after the page closed";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
};

TEST_F(LibraryWithBrowser, BrowserOffersLibraryAnswers) { transfer(false); }
TEST_F(LibraryWithBrowser, LibraryOffersBrowserAnswers) { transfer(true); }

}  // namespace
}  // namespace browsertest
