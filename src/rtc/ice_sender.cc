#include "impl/ice_sender.h"

#include <agent.h>

#include <algorithm>

namespace rtc {
namespace {

constexpr size_t kMaxBatch = UdpBatchSender::kMaxMessages;
constexpr size_t kKeepCapacity = 256 * 1024;

}  // namespace

IceSender::IceSender(NiceAgent* agent, unsigned stream)
    : agent_(agent), stream_(stream), thread_([this] { loop(); }) {}

IceSender::~IceSender() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  room_.notify_all();
  thread_.join();
  if (directSocket_) g_object_unref(directSocket_);
}

void IceSender::send(const Datagrams& datagrams, bool now) {
  if (datagrams.empty()) return;
  bool wake;
  {
    std::unique_lock lock(mutex_);
    // On the direct path the caller waits for the thread to take what is
    // queued (it takes all at once, so the wait is short, and it then needs
    // nothing a caller may hold). While libnice's path is in use or the
    // thread is still in libnice's send, it must not wait: the caller may be
    // inside libnice's receive callback, holding the agent lock that
    // libnice's send takes; there the queue is only capped, and what finds
    // no room is lost like a datagram on a full socket (SCTP repairs it).
    auto room = [&] {
      return stop_ || !directSocket_ || throughAgent_ || pending_.bytes.size() < kMaxPending;
    };
    if (!room()) {
      waiting_ = false;
      wake_.notify_one();
      room_.wait(lock, room);
    }
    if (stop_ || pending_.bytes.size() >= kMaxQueued) return;
    const size_t base = pending_.bytes.size();
    pending_.bytes.insert(pending_.bytes.end(), datagrams.bytes.begin(), datagrams.bytes.end());
    for (size_t end : datagrams.ends) pending_.ends.push_back(base + end);
    wake = waiting_ && (now || pending_.ends.size() >= kMaxBatch);
    if (wake) waiting_ = false;
  }
  if (wake) wake_.notify_one();
}

void IceSender::flush() {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = waiting_ && !pending_.empty();
    if (wake) waiting_ = false;
  }
  if (wake) wake_.notify_one();
}

void IceSender::setDirectPath(GSocket* socket, const sockaddr_storage& to, socklen_t length) {
  GSocket* old;
  {
    std::lock_guard lock(mutex_);
    old = directSocket_;
    directSocket_ = socket;
    directTo_ = to;
    directToLength_ = length;
    ++directPath_;
  }
  // The thread takes its own reference before it uses the socket.
  if (old) g_object_unref(old);
  room_.notify_all();
}

void IceSender::loop() {
  Datagrams out;
  for (;;) {
    GSocket* socket = nullptr;
    {
      std::unique_lock lock(mutex_);
      while (pending_.empty() && !stop_) {
        waiting_ = true;
        wake_.wait(lock);
      }
      waiting_ = false;
      if (pending_.empty()) return;  // stopping, and all sent
      std::swap(out, pending_);
      if (directSocket_) socket = static_cast<GSocket*>(g_object_ref(directSocket_));
      throughAgent_ = socket == nullptr;
      if (batchPath_ != directPath_) {
        batchPath_ = directPath_;
        batch_.reset();
      }
    }
    room_.notify_all();
    transmit(out, socket);
    if (socket) {
      g_object_unref(socket);
    } else {
      {
        std::lock_guard lock(mutex_);
        throughAgent_ = false;
      }
      room_.notify_all();
    }
    out.clear();
    // A burst's buffer is not kept for ever: many idle peer connections
    // would otherwise each hold the largest burst they have seen.
    if (out.bytes.capacity() > kKeepCapacity) out = Datagrams();
  }
}

void IceSender::transmitDirect(const Datagrams& datagrams, int fd) {
  sockaddr_storage to;
  socklen_t length;
  {
    std::lock_guard lock(mutex_);
    to = directTo_;
    length = directToLength_;
  }
  size_t i = 0;
  const size_t count = datagrams.ends.size();
  while (i < count) {
    const size_t n = std::min(kMaxBatch, count - i);
    // A datagram the socket cannot take now is lost like any other on the
    // path; SCTP and the DTLS timer repair it.
    batch_.send(fd, to, length, datagrams, i, n);
    i += n;
  }
}

void IceSender::transmit(const Datagrams& datagrams, GSocket* direct) {
  if (direct) {
    transmitDirect(datagrams, g_socket_get_fd(direct));
    return;
  }
  GOutputVector vectors[kMaxBatch];
  NiceOutputMessage messages[kMaxBatch];
  size_t begin = 0, i = 0;
  const size_t count = datagrams.ends.size();
  while (i < count) {
    size_t n = 0;
    for (; n < kMaxBatch && i < count; ++n, ++i) {
      vectors[n].buffer = datagrams.bytes.data() + begin;
      vectors[n].size = datagrams.ends[i] - begin;
      messages[n].buffers = &vectors[n];
      messages[n].n_buffers = 1;
      begin = datagrams.ends[i];
    }
    // A datagram the socket cannot take now is lost like any other on the
    // path; SCTP and the DTLS timer repair it.
    nice_agent_send_messages_nonblocking(agent_, stream_, 1, messages, guint(n), nullptr, nullptr);
  }
}

}  // namespace rtc
