// SCTP over DTLS as the peer connection sees it: an association that takes
// the DTLS records in (handlePacket), hands packets out
// (Callbacks::sendPacket), and carries the data channels' messages.
//
// Threads: handlePacket, holdAcks, connect, resetStream and abort come from the event
// thread; send() from any thread (the send queue calls it where the
// application sends). sendPacket may be called on any thread that calls in.
// message, notice and incomingReset may run on a thread other than the
// event thread (the owner decides where to run them); writable only takes
// note. Every callback but sendPacket runs with no lock of the transport
// held.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "rtc/rtc.h"

namespace rtc {

class SctpTransport {
 public:
  enum class Notice { Connected, Lost };

  struct Callbacks {
    std::function<void(std::span<const std::byte>)> sendPacket;
    // A complete message (parts are reassembled here).
    std::function<void(uint16_t stream, uint32_t ppid, std::span<const std::byte>)> message;
    std::function<void(Notice)> notice;
    // The peer reset its outgoing stream: the channel on it is closing.
    std::function<void(uint16_t stream)> incomingReset;
    std::function<void()> writable;
  };

  // The largest message we accept, as a=max-message-size says.
  static constexpr size_t kMaxMessageSize = 262144;
  // Largest part that send() can take at once.
  static constexpr size_t kMaxPart = 64 * 1024;

  virtual ~SctpTransport() = default;  // aborts the association

  // Starts the association (both ends connect; SCTP resolves the collision).
  virtual Error connect() = 0;
  virtual void handlePacket(std::span<const std::byte> packet) = 0;
  // Sends `data` as (part of) a message; `last` ends the message once all
  // of `data` is taken. Returns the bytes taken, which may be fewer than
  // given (0 when there is no room now: writable follows), or -1 when the
  // association cannot send at all.
  virtual ptrdiff_t send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last) = 0;
  virtual void resetStream(uint16_t stream) = 0;
  // Between hold and release the packets given to handlePacket came in one
  // batch: in-order DATA among them is acknowledged together, at the
  // release, rather than every second packet (Association::holdAcks).
  virtual void holdAcks(bool hold) = 0;
  // The largest SCTP packet the local side can send on the path (what the
  // interface carries less IP, UDP and DTLS): packets grow up to what the
  // path is found to carry below it. Until it is called they keep to the
  // size every path carries.
  virtual void setPathLimit(size_t bytes) = 0;
  // Sends ABORT now; callbacks stop.
  virtual void abort() = 0;
};

}  // namespace rtc
