// The sending thread of an ICE transport: puts everything of the transport
// on the wire in the order send() was called, several datagrams per system
// call. On loopback a send system call also runs the receiving side's kernel
// path, so doing it here takes about half the per-packet cost off the event
// thread.
//
// Threads. send() and flush() are safe from any thread; setDirectPath() is
// called on the event thread. The thread runs from the constructor until the
// destructor has asked it to stop and it has sent what was queued before; of
// the agent it uses only libnice's send call (which locks the agent), and
// the selected pair's socket. Its mutable state is guarded by mutex_, the
// last lock taken on the send path (a leaf).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "impl/dtls.h"
#include "impl/udp_batch.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GSocket GSocket;

namespace rtc {

class IceSender {
 public:
  IceSender(NiceAgent* agent, unsigned stream);
  ~IceSender();  // after the last datagrams (an ABORT, a close_notify) are sent
  IceSender(const IceSender&) = delete;
  IceSender& operator=(const IceSender&) = delete;

  // Queues datagrams for the wire, in order. Unless `now`, the thread is
  // woken only once a batch is full or at flush(), so that datagrams
  // produced one at a time still leave together. Memory stays bounded: on
  // the direct path (below) the caller waits while kMaxPending bytes or more
  // are queued; on libnice's path datagrams beyond kMaxQueued are dropped.
  void send(const Datagrams& datagrams, bool now);
  // Wakes the thread for whatever is queued.
  void flush();
  static constexpr size_t kMaxPending = 256 * 1024;
  static constexpr size_t kMaxQueued = 4 * 1024 * 1024;

  // Once the selected pair is a plain UDP one (not relayed), the thread
  // writes to its socket itself (udp_batch.h): libnice's send takes the
  // agent lock, which its receive path on the event thread needs too. A
  // relayed pair needs libnice's TURN framing and goes through libnice
  // (`socket` null). Takes over the caller's reference to `socket`.
  void setDirectPath(GSocket* socket, const sockaddr_storage& to, socklen_t length);

 private:
  void loop();
  // `direct` is the selected pair's socket, or null for libnice's path.
  void transmit(const Datagrams& datagrams, GSocket* direct);
  void transmitDirect(const Datagrams& datagrams, int fd);

  NiceAgent* const agent_;
  const unsigned stream_;
  std::mutex mutex_;
  std::condition_variable wake_;  // the thread waits for work
  std::condition_variable room_;  // send() waits for room
  Datagrams pending_;
  bool waiting_ = false;        // the thread waits for wake_
  bool stop_ = false;
  bool throughAgent_ = false;   // the thread is in libnice's send
  GSocket* directSocket_ = nullptr;  // a reference of our own
  sockaddr_storage directTo_{};
  socklen_t directToLength_ = 0;
  uint64_t directPath_ = 0;  // counts setDirectPath() calls
  // The thread's: the direct path's batching, and the path it was set for.
  UdpBatchSender batch_;
  uint64_t batchPath_ = 0;
  std::thread thread_;  // last: starts once the members above are ready
};

}  // namespace rtc
