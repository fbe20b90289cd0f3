#include "channel_transfer.h"

#include <algorithm>
#include <span>
#include <vector>

namespace browsertest {
namespace {

constexpr size_t kChunk = 16384;
// Browsers refuse sends beyond 16 MiB queued; stay far below.
constexpr size_t kHighWater = 4u << 20;
constexpr size_t kLowWater = 1u << 20;

}  // namespace

std::optional<uint64_t> patternOffset(uint32_t seed, std::span<const std::byte> bytes, uint64_t limit, uint64_t step) {
  const size_t n = bytes.size();
  if (n == 0) return std::nullopt;
  for (uint64_t at = 0; at < limit; at += step) {
    size_t i = 0;
    while (i < n && uint8_t(bytes[i]) == patternByte(seed, at + i)) ++i;
    if (i == n) return at;
  }
  return std::nullopt;
}

void ChannelTransfer::attach(std::shared_ptr<rtc::DataChannel> channel) {
  if (channel->label() != "file") {
    fail("unexpected channel " + channel->label());
    return;
  }
  channel_ = channel;
  observed_ = channel.get();
  channel->setBufferedAmountLowThreshold(kLowWater);
  channel->onOpen([this] { pump(); });
  channel->onBufferedAmountLow([this] { pump(); });
  channel->onMessage([this](const rtc::Message& m) { onMessage(m); });
  channel->onError([this](const rtc::Error& e) { fail("channel error: " + e.text()); });
  channel->onClose([this] {
    std::lock_guard lock(mutex_);
    closed_ = true;
  });
  // A channel announced by the peer is open already and gets no onOpen.
  if (channel->readyState() == rtc::DataChannelState::Open) pump();
}

bool ChannelTransfer::done() const {
  std::lock_guard lock(mutex_);
  return received_ == total_ && peerDone_ && sent_ == total_ && failure_.empty();
}

std::string ChannelTransfer::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool ChannelTransfer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string ChannelTransfer::progress() const {
  rtc::DataChannel* channel = observed_;
  std::string buffered = channel ? ", bufferedAmount " + std::to_string(channel->bufferedAmount()) : "";
  std::lock_guard lock(mutex_);
  return "sent " + std::to_string(sent_) + ", received " + std::to_string(received_) + " of " +
         std::to_string(total_) + buffered + (peerDone_ ? ", peer done" : "") + (closed_ ? ", channel closed" : "");
}

void ChannelTransfer::fail(const std::string& why) {
  std::lock_guard lock(mutex_);
  if (failure_.empty()) failure_ = why;
}

void ChannelTransfer::pump() {
  std::vector<std::byte> chunk(kChunk);
  while (sending_ < total_ && channel_->bufferedAmount() < kHighWater) {
    size_t n = std::min(kChunk, total_ - sending_);
    for (size_t i = 0; i < n; ++i) chunk[i] = std::byte(patternByte(sendSeed_, sending_ + i));
    if (auto e = channel_->send(std::span(chunk.data(), n))) {
      fail("send at byte " + std::to_string(sending_) + ": " + e.text());
      return;
    }
    sending_ += n;
    std::lock_guard lock(mutex_);
    sent_ = sending_;
  }
}

void ChannelTransfer::onMessage(const rtc::Message& m) {
  if (!m.binary) {
    std::string text(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    if (text != "done") return fail("unexpected text message " + text.substr(0, 40));
    std::lock_guard lock(mutex_);
    peerDone_ = true;
    return;
  }
  for (size_t i = 0; i < m.data.size(); ++i) {
    if (uint8_t(m.data[i]) != patternByte(recvSeed_, receiving_ + i)) {
      auto from = patternOffset(recvSeed_, m.data, total_, kChunk);
      return fail("received byte " + std::to_string(receiving_ + i) + " differs (in a message of " +
                  std::to_string(m.data.size()) + " bytes that " +
                  (from ? "the peer sent from byte " + std::to_string(*from) : std::string("the peer never sent")) + ")");
    }
  }
  receiving_ += m.data.size();
  if (receiving_ > total_) return fail("received more bytes than were sent");
  {
    std::lock_guard lock(mutex_);
    received_ = receiving_;
  }
  if (receiving_ == total_)
    if (auto e = channel_->sendText("done")) fail("send done: " + e.text());
}

}  // namespace browsertest
