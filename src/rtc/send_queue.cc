#include "impl/send_queue.h"

#include <algorithm>
#include <cstdint>

namespace rtc {

Error SendQueue::send(DataChannelImpl& channel, uint32_t ppid, std::span<const std::byte> data) {
  if (closing_) return Error("peer connection closed");
  if (channel.readyState() != DataChannelState::Open) return Error("data channel not open");
  {
    std::lock_guard lock(mutex_);
    if (data.size() > remoteMaxMessage_) return Error("message too large");
  }
  if (Error e = queue(channel.shared_from_this(), channel.id(), ppid, data, data.size())) return e;
  if (!loop_.onThread() && channel.buffered().load() > DataChannel::kSendWaitAbove) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    space_.wait(lock, [&] {
      return channel.buffered().load() <= DataChannel::kSendWaitAbove ||
             channel.readyState() != DataChannelState::Open || closing_.load();
    });
    --waiters_;
  }
  return {};
}

Error SendQueue::queue(std::shared_ptr<DataChannelImpl> channel, uint16_t stream, uint32_t ppid,
                       std::span<const std::byte> data, size_t accounted) {
  // An empty message travels as one byte under its own PPID (RFC 8831).
  static const std::byte kZero[1] = {std::byte(0)};
  std::span<const std::byte> payload = data.empty() ? std::span<const std::byte>(kZero) : data;
  BatchScope scope(loop_);  // flushed after the lock below is released
  std::lock_guard lock(mutex_);
  if (!sctp_ || !connected_) return Error("not connected");
  size_t offset = 0;
  if (queue_.empty()) {
    while (offset < payload.size()) {
      const size_t part = std::min(SctpTransport::kMaxPart, payload.size() - offset);
      ptrdiff_t n = sctp_->send(stream, ppid, payload.subspan(offset, part),
                                offset + part == payload.size());
      // The association has ended: its Lost notice closes the channel, and
      // the close reports the end; the message is dropped with whatever else
      // was queued, as drain() drops it.
      if (n < 0) return {};
      if (n == 0) break;
      offset += size_t(n);
    }
    if (offset == payload.size()) return {};
  }
  Outgoing o;
  o.channel = std::move(channel);
  o.stream = stream;
  o.ppid = ppid;
  o.data.assign(payload.begin() + ptrdiff_t(offset), payload.end());
  o.accounted = accounted;
  o.channel->buffered() += accounted;
  queue_.push_back(std::move(o));
  return {};
}

void SendQueue::attach(std::unique_ptr<SctpTransport> sctp) {
  std::lock_guard lock(mutex_);
  sctp_ = std::move(sctp);
}

std::unique_ptr<SctpTransport> SendQueue::detach() {
  closing_ = true;
  std::unique_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(mutex_);
    sctp = std::move(sctp_);
    connected_ = false;
    clearLocked();
  }
  space_.notify_all();
  return sctp;
}

void SendQueue::setConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void SendQueue::setRemoteMaxMessage(size_t bytes) {
  std::lock_guard lock(mutex_);
  remoteMaxMessage_ = bytes;
}

std::vector<std::shared_ptr<DataChannelImpl>> SendQueue::drain() {
  std::vector<std::shared_ptr<DataChannelImpl>> low;
  bool waiters;
  {
    BatchScope scope(loop_);
    std::lock_guard lock(mutex_);
    waiters = waiters_ > 0;
    if (!sctp_) return low;
    while (!queue_.empty()) {
      Outgoing& o = queue_.front();
      const size_t part = std::min(SctpTransport::kMaxPart, o.data.size() - o.offset);
      ptrdiff_t n = sctp_->send(o.stream, o.ppid, std::span(o.data).subspan(o.offset, part),
                                o.offset + part == o.data.size());
      if (n == 0) break;
      if (n > 0) {
        o.offset += size_t(n);
        if (o.offset < o.data.size()) continue;
      }
      // Sent whole, or failed: either way it leaves the queue.
      const size_t before = o.channel->buffered().fetch_sub(o.accounted);
      const size_t after = before - o.accounted;
      const size_t threshold = o.channel->threshold();
      if (o.accounted && before > threshold && after <= threshold) low.push_back(o.channel);
      if (after == 0 && o.channel->closeRequested && !o.channel->resetSent) {
        o.channel->resetSent = true;
        sctp_->resetStream(o.stream);
      }
      queue_.pop_front();
    }
  }
  if (waiters) space_.notify_all();  // a futex call per drain otherwise
  return low;
}

void SendQueue::dropChannel(const std::shared_ptr<DataChannelImpl>& channel) {
  {
    std::lock_guard lock(mutex_);
    for (auto q = queue_.begin(); q != queue_.end();) {
      // A message already partly handed to the transport must be finished.
      if (q->channel == channel && q->offset == 0) {
        channel->buffered() -= q->accounted;
        q = queue_.erase(q);
      } else {
        ++q;
      }
    }
    if (!channel->resetSent && sctp_) {
      channel->resetSent = true;
      sctp_->resetStream(channel->id());
    }
  }
  space_.notify_all();
}

void SendQueue::closeWhenSent(DataChannelImpl& channel) {
  space_.notify_all();
  std::lock_guard lock(mutex_);
  if (channel.buffered().load() == 0 && !channel.resetSent && sctp_) {
    channel.resetSent = true;
    sctp_->resetStream(channel.id());
  }
}

void SendQueue::clear() {
  std::lock_guard lock(mutex_);
  clearLocked();
}

void SendQueue::wakeSenders() { space_.notify_all(); }

void SendQueue::clearLocked() {
  for (Outgoing& o : queue_) o.channel->buffered() -= o.accounted;
  queue_.clear();
}

}  // namespace rtc
