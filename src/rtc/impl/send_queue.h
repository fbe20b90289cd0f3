// The send queue of one association: what the SCTP transport could not take
// yet, in the order it was sent, for all channels of the association (a
// message given in parts must be finished before the next one begins, so
// the messages of all streams go in one order).
//
// Threads. send() is called on any thread: with an empty queue it goes
// straight into the transport on the caller's thread; otherwise the message
// waits in the queue, which drain() empties on the event thread after the
// transport has reported room (writable). A send from outside the event
// thread then waits while its channel has more than
// DataChannel::kSendWaitAbove bytes queued, so a sender that never waits is
// held back instead of growing memory. Everything else is for the event
// thread alone. The transport is written under mutex_, and only on the
// event thread, so the event thread reads it without the lock.
//
// Locks, in the only order they are taken: mutex_ (here), then the SCTP
// transport's, then the peer connection's wire lock, then the DTLS lock,
// then the ICE transport's queue lock (a leaf). libnice is called with none of ours held.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "impl/data_channel.h"
#include "impl/event_loop.h"
#include "impl/sctp_transport.h"
#include "rtc/rtc.h"

namespace rtc {

class SendQueue {
 public:
  explicit SendQueue(EventLoop& loop) : loop_(loop) {}

  // Any thread: sends one message of an open channel. Fails once
  // markClosing() has been called.
  Error send(DataChannelImpl& channel, uint32_t ppid, std::span<const std::byte> data);
  // Any thread: queues (or sends at once) one message; `accounted` bytes of
  // it count in the channel's bufferedAmount while it waits.
  Error queue(std::shared_ptr<DataChannelImpl> channel, uint16_t stream, uint32_t ppid,
              std::span<const std::byte> data, size_t accounted);
  void markClosing() { closing_ = true; }

  // --- event thread ---
  void attach(std::unique_ptr<SctpTransport> sctp);
  // Takes the transport away and drops whatever waits; sends fail from now on.
  std::unique_ptr<SctpTransport> detach();
  SctpTransport* transport() const { return sctp_.get(); }
  void setConnected(bool connected);
  bool connected() const { return connected_; }
  void setRemoteMaxMessage(size_t bytes);
  // Hands what the transport takes now to it; returns the channels whose
  // bufferedAmount fell to their threshold.
  std::vector<std::shared_ptr<DataChannelImpl>> drain();
  // The peer reset the channel's stream: drops its messages not yet begun,
  // and resets ours unless done.
  void dropChannel(const std::shared_ptr<DataChannelImpl>& channel);
  // close() asked: resets the channel's stream at once if nothing waits.
  void closeWhenSent(DataChannelImpl& channel);
  // Drops everything that waits (the channels are closing); the senders
  // waiting in send() look again at wakeSenders().
  void clear();
  void wakeSenders();

 private:
  struct Outgoing {
    std::shared_ptr<DataChannelImpl> channel;
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> data;
    size_t offset = 0;
    size_t accounted = 0;  // bytes counted in the channel's bufferedAmount
  };
  void clearLocked();

  EventLoop& loop_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<Outgoing> queue_;           // guarded by mutex_
  int waiters_ = 0;                      // guarded by mutex_: senders blocked in send()
  std::unique_ptr<SctpTransport> sctp_;  // written under mutex_ on the event thread
  bool connected_ = false;               // written under mutex_ on the event thread
  size_t remoteMaxMessage_ = 65536;      // guarded by mutex_: the peer's a=max-message-size
};

}  // namespace rtc
