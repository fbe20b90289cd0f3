#include "impl/data_channel.h"

#include "impl/dcep.h"
#include "impl/peer_connection.h"

namespace rtc {

DataChannelImpl::DataChannelImpl(std::weak_ptr<PeerConnectionImpl> pc, std::string label,
                                 std::string protocol, DataChannelState initial)
    : pc_(std::move(pc)), label_(std::move(label)), protocol_(std::move(protocol)),
      state_(initial) {}

Error DataChannelImpl::send(std::span<const std::byte> data) {
  auto pc = pc_.lock();
  if (!pc) return Error("data channel closed");
  return pc->sendMessage(*this, data.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary, data);
}

Error DataChannelImpl::sendText(std::string_view text) {
  auto pc = pc_.lock();
  if (!pc) return Error("data channel closed");
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return pc->sendMessage(*this, text.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString, bytes);
}

void DataChannelImpl::close() {
  if (auto pc = pc_.lock()) pc->closeChannel(shared_from_this());
}

void DataChannelImpl::onOpen(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex_);
  onOpen_ = std::move(handler);
}

void DataChannelImpl::onMessage(std::function<void(const Message&)> handler) {
  auto shared = std::make_shared<const std::function<void(const Message&)>>(std::move(handler));
  std::lock_guard lock(handlersMutex_);
  onMessage_ = std::move(shared);
}

void DataChannelImpl::onBufferedAmountLow(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex_);
  onBufferedAmountLow_ = std::move(handler);
}

void DataChannelImpl::onError(std::function<void(const Error&)> handler) {
  std::lock_guard lock(handlersMutex_);
  onError_ = std::move(handler);
}

void DataChannelImpl::onClose(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex_);
  onClose_ = std::move(handler);
}

void DataChannelImpl::fireOpen() {
  std::function<void()> h;
  {
    std::lock_guard lock(handlersMutex_);
    h = onOpen_;
  }
  if (h) h();
}

void DataChannelImpl::fireMessage(const Message& message) {
  if (closeFired_) return;
  std::shared_ptr<const std::function<void(const Message&)>> h;
  {
    std::lock_guard lock(handlersMutex_);
    h = onMessage_;
  }
  if (h && *h) (*h)(message);
}

void DataChannelImpl::fireBufferedAmountLow() {
  if (closeFired_) return;
  std::function<void()> h;
  {
    std::lock_guard lock(handlersMutex_);
    h = onBufferedAmountLow_;
  }
  if (h) h();
}

void DataChannelImpl::fireError(const Error& error) {
  if (closeFired_) return;
  std::function<void(const Error&)> h;
  {
    std::lock_guard lock(handlersMutex_);
    h = onError_;
  }
  if (h) h(error);
}

void DataChannelImpl::fireClose() {
  if (closeFired_) return;
  closeFired_ = true;
  state_ = DataChannelState::Closed;
  std::function<void()> h;
  {
    std::lock_guard lock(handlersMutex_);
    h = std::move(onClose_);
    // Nothing is called after the close event; dropping the handlers here
    // also breaks reference cycles through their captures.
    onOpen_ = nullptr;
    onMessage_ = nullptr;
    onBufferedAmountLow_ = nullptr;
    onError_ = nullptr;
    onClose_ = nullptr;
  }
  if (h) h();
}

}  // namespace rtc
