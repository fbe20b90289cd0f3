// Our SCTP association (sctp::Association) behind the peer connection's
// SctpTransport: the clock, a timer on the event thread's main context, and
// the lock that lets the send queue's threads send while the event thread
// takes packets in.
//
// Threads. One mutex guards the association. Packets leave through
// Callbacks::sendPacket while it is held (lock order: the send queue's
// mutex, then this one, then the peer connection's wire lock, DTLS, the ICE
// queue). Messages, notices, incoming resets and writable are collected
// while it is held and called after it is released, since their handlers
// send. The timer is a GLib source on the event thread's context; no thread
// of our own, nothing process-wide.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <memory>
#include <mutex>
#include <vector>

#include <glib.h>

#include "impl/sctp_transport.h"
#include "sctp/association.h"

namespace rtc::sctp {

class Transport final : public SctpTransport, private Association::Sink {
 public:
  // `budget` may be null (see Association::Settings::budget).
  static Result<std::unique_ptr<SctpTransport>> create(uint16_t localPort, uint16_t remotePort,
                                                       GMainContext* context, std::chrono::milliseconds heartbeat,
                                                       std::shared_ptr<Budget> budget, Callbacks callbacks);
  // The same with the association's settings and seeds given (tests).
  static std::unique_ptr<Transport> create(const Association::Settings& settings,
                                           const Association::Seeds& seeds, GMainContext* context,
                                           Callbacks callbacks);
  ~Transport() override;

  Error connect() override;
  void handlePacket(std::span<const std::byte> packet) override;
  ptrdiff_t send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last) override;
  void resetStream(uint16_t stream) override;
  void holdAcks(bool hold) override;
  void setPathLimit(size_t bytes) override;
  void abort() override;

 private:
  Transport(const Association::Settings& settings, const Association::Seeds& seeds, GMainContext* context,
            Callbacks callbacks);

  // Association::Sink, under mutex_.
  void packet(std::span<const std::byte> packet) override;
  void message(uint16_t stream, uint32_t ppid, std::span<const std::byte> data) override;
  void notice(Association::Notice notice) override;
  void incomingReset(uint16_t stream) override;
  void writable() override;

  // Runs `step(now)` on the association under mutex_ unless aborted, then
  // sets the timer and hands out what the step produced.
  template <class Step>
  void act(Step step);
  // Under mutex_: the timer to the association's next deadline.
  void arm();
  // Releases `lock` and calls what was collected under it.
  void dispatch(std::unique_lock<std::mutex>& lock);
  static gboolean onTimer(gpointer self);
  // Under mutex_: the diagnostic line of the path, once a second while data
  // is outstanding, and the counters when the association ends.
  void report(Time now);
  void reportEnd(const char* why);

  struct Event {
    enum Kind { Message, Connected, Lost, Reset } kind;
    uint16_t stream = 0;
    uint32_t ppid = 0;
    size_t offset = 0, size = 0;  // of a message's bytes in inbox_
  };

  const Callbacks callbacks_;
  std::mutex mutex_;
  Association association_;        // guarded by mutex_
  bool aborted_ = false;           // guarded by mutex_
  std::vector<Event> events_;      // guarded by mutex_: collected, not yet called
  std::vector<std::byte> inbox_;   // guarded by mutex_: the bytes of the messages in events_
  bool writable_ = false;          // guarded by mutex_
  std::vector<Event> spareEvents_;      // guarded by mutex_: capacity kept for the next dispatch
  std::vector<std::byte> spareInbox_;   // guarded by mutex_
  GSourceFuncs timerFuncs_{};
  GSource* timer_ = nullptr;
  int timerFd_ = -1;  // the timer's clock, watched by timer_
  Time armed_ = Time::max();  // guarded by mutex_: the timer's ready time
  Time reported_{};           // guarded by mutex_: the last path line
  bool endReported_ = false;  // guarded by mutex_
};

}  // namespace rtc::sctp
