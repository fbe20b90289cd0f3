// The data channel of this library: a stream of an SCTP association, opened
// in band with DCEP. Sending and the association's send queue live in the
// peer connection (one queue per association keeps messages of all channels
// in one order, as a message given in parts needs); this object holds
// the channel's state and handlers.
//
// Invariants: `state` moves only forward (Connecting, Open, Closing, Closed);
// the event-thread-only members are touched on the peer connection's event
// thread alone; onClose is called at most once (`closeFired`).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/rtc.h"

namespace rtc {

class PeerConnectionImpl;

class DataChannelImpl : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  static constexpr uint16_t kNoId = 0xffff;

  DataChannelImpl(std::weak_ptr<PeerConnectionImpl> pc, std::string label, std::string protocol,
                  DataChannelState initial);

  std::string label() const override { return label_; }
  uint16_t id() const override { return id_.load(); }
  DataChannelState readyState() const override { return state_.load(); }
  Error send(std::span<const std::byte> data) override;
  Error sendText(std::string_view text) override;
  size_t bufferedAmount() const override { return buffered_.load(); }
  void setBufferedAmountLowThreshold(size_t bytes) override { threshold_ = bytes; }
  void onOpen(std::function<void()> handler) override;
  void onMessage(std::function<void(const Message&)> handler) override;
  void onBufferedAmountLow(std::function<void()> handler) override;
  void onError(std::function<void(const Error&)> handler) override;
  void onClose(std::function<void()> handler) override;
  void close() override;

  // --- used by the peer connection ---
  const std::string& protocol() const { return protocol_; }
  void setId(uint16_t id) { id_ = id; }
  void setState(DataChannelState s) { state_ = s; }
  std::atomic<size_t>& buffered() { return buffered_; }
  size_t threshold() const { return threshold_.load(); }

  // Event thread only: fire the handlers.
  void fireOpen();
  void fireMessage(const Message& message);
  void fireBufferedAmountLow();
  void fireError(const Error& error);
  void fireClose();  // once; also moves the state to Closed

  // Event thread only.
  bool resetSent = false;       // our outgoing stream has been reset
  bool closeRequested = false;  // close() asked; reset once the queue is empty

 private:
  std::weak_ptr<PeerConnectionImpl> pc_;
  const std::string label_;
  const std::string protocol_;
  std::atomic<uint16_t> id_{kNoId};
  std::atomic<DataChannelState> state_;
  std::atomic<size_t> buffered_{0};
  std::atomic<size_t> threshold_{0};
  bool closeFired_ = false;  // event thread only

  mutable std::mutex handlersMutex_;
  std::function<void()> onOpen_;
  // Shared so a message event takes no copy of the handler.
  std::shared_ptr<const std::function<void(const Message&)>> onMessage_;
  std::function<void()> onBufferedAmountLow_;
  std::function<void(const Error&)> onError_;
  std::function<void()> onClose_;
};

}  // namespace rtc
