#include "transfer/pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace gd {
namespace {

// A channel that takes every send while it is open and records it; it
// closes itself at the send numbered `closeAt` (counted from 1), which then
// fails as a real closed channel's does, and refuses the send numbered
// `refuseAt` while it stays open, as a channel does with a message larger
// than the peer takes.
class FakeChannel : public rtc::DataChannel {
 public:
  FakeChannel(std::optional<int> closeAt, std::optional<int> refuseAt) : closeAt_(closeAt), refuseAt_(refuseAt) {
    if (closeAt_ == 0) state_ = rtc::DataChannelState::Closed;
  }

  std::string label() const override { return "file"; }
  uint16_t id() const override { return 0; }
  rtc::DataChannelState readyState() const override { return state_; }
  rtc::Error send(std::span<const std::byte> data) override {
    ++attempts;
    if (closeAt_ && attempts == *closeAt_) state_ = rtc::DataChannelState::Closed;
    if (state_ != rtc::DataChannelState::Open) return rtc::Error("data channel not open");
    if (refuseAt_ && attempts >= *refuseAt_) return rtc::Error("message too large");
    sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    sizes.push_back(data.size());
    return {};
  }
  rtc::Error sendText(std::string_view) override { return rtc::Error("unused"); }
  size_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(size_t) override {}
  void onOpen(std::function<void()>) override {}
  void onMessage(std::function<void(const rtc::Message&)>) override {}
  void onBufferedAmountLow(std::function<void()>) override {}
  void onError(std::function<void(const rtc::Error&)>) override {}
  void onClose(std::function<void()>) override {}
  void close() override { state_ = rtc::DataChannelState::Closed; }

  int attempts = 0;
  std::string sent;
  std::vector<size_t> sizes;

 private:
  std::optional<int> closeAt_, refuseAt_;
  rtc::DataChannelState state_ = rtc::DataChannelState::Open;
};

struct Case {
  const char* what;
  size_t fileSize;
  std::optional<int> closeAt;   // none: the channel stays open
  std::optional<int> refuseAt;  // from this send on, every one is refused on the open channel
  int attempts;                 // sends the pump tries
  std::vector<size_t> sizes;    // the messages that went out
  std::string failure;          // what the pump ends with ("": nothing, the channel's close tells)
};

// The pump sends the file in full chunks and a short last one, and stops
// trying once the channel is no longer open: no read and no send for the
// chunks left. A chunk refused on an open channel ends the pump with the
// channel's error: skipping it would leave the file with a hole, and the
// run waiting for a "done" that never comes.
TEST(PumpChunks, SendsUntilTheEndOfTheFileOrTheChannel) {
  const Case cases[] = {
      {"whole file, short last chunk", 40000, std::nullopt, std::nullopt, 3, {16384, 16384, 7232}, ""},
      {"exactly one chunk, no empty message", 16384, std::nullopt, std::nullopt, 1, {16384}, ""},
      {"empty file", 0, std::nullopt, std::nullopt, 0, {}, ""},
      {"channel closed before the first read", 100000, 0, std::nullopt, 0, {}, ""},
      {"channel closes at the third send", 100000, 3, std::nullopt, 3, {16384, 16384}, ""},
      {"every send refused", 100000, std::nullopt, 1, 1, {}, "message too large"},
      {"the second send refused", 100000, std::nullopt, 2, 2, {16384}, "message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char path[] = "/tmp/pump_test.XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    std::string data(c.fileSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    auto channel = std::make_shared<FakeChannel>(c.closeAt, c.refuseAt);
    auto progress = std::make_shared<Progress>("f", static_cast<int64_t>(c.fileSize), "Sent");
    std::vector<std::string> failures;
    pumpChunks(std::make_shared<SharedFile>(fd), channel, std::make_shared<PumpWaker>(), progress,
               [&](const Error& err) { failures.push_back(err.text()); });

    EXPECT_EQ(channel->attempts, c.attempts);
    EXPECT_EQ(channel->sizes, c.sizes);
    EXPECT_EQ(channel->sent, data.substr(0, channel->sent.size()));
    EXPECT_EQ(progress->bytes(), static_cast<int64_t>(channel->sent.size()));
    EXPECT_EQ(failures, c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
  }
}

}  // namespace
}  // namespace gd
