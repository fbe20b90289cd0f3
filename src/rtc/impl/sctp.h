// SCTP over DTLS with usrsctp (AF_CONN: usrsctp never touches a socket of
// its own; packets go in through handlePacket and out through
// Callbacks::sendPacket).
//
// usrsctp's state is process-wide. It is initialised once, in its no-threads
// mode, and one timer thread per process drives usrsctp_handle_timers while
// any association exists. usrsctp locks its own state, so associations of
// different peer connections run on their own event threads at once.
//
// Threads and callbacks:
//   * sendPacket may be called on any thread that calls into usrsctp (the
//     event thread, a thread in send(), the timer thread);
//   * message/event callbacks are called from inside usrsctp's receive path,
//     normally on the thread that called handlePacket (the event thread) and,
//     for timer-driven events such as a lost association, on the timer thread;
//     the owner decides where to run them;
//   * writable is called while usrsctp processes a SACK: the owner must only
//     take note and send from its own loop.
// Every callback runs with no lock of ours held.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "impl/mtu_probe.h"
#include "impl/path_estimate.h"
#include "impl/sctp_transport.h"
#include "rtc/rtc.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;
struct sctp_status;

namespace rtc {

// The CRC32c of an SCTP packet as its checksum field holds it (the field
// itself counted as zero), in the byte order to store with memcpy.
uint32_t sctpChecksum(std::span<const std::byte> packet);

class UsrsctpTransport final : public SctpTransport {
 public:
  // A HEARTBEAT goes to the peer whenever nothing has been sent to it for
  // `heartbeat` (plus an RTO, jittered), so that a live peer is heard from
  // on an idle association.
  static Result<std::unique_ptr<SctpTransport>> create(uint16_t localPort, uint16_t remotePort,
                                                       std::chrono::milliseconds heartbeat, Callbacks callbacks);
  ~UsrsctpTransport() override;  // aborts the association

  Error connect() override;
  void handlePacket(std::span<const std::byte> packet) override;
  ptrdiff_t send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last) override;
  void resetStream(uint16_t stream) override;
  void abort() override;

 private:
  UsrsctpTransport() = default;
  static int onReceive(struct socket*, union ::sctp_sockstore, void*, size_t,
                       struct ::sctp_rcvinfo, int, void*);
  static int onSendSpace(struct socket*, uint32_t, void*);
  static int onOutput(void*, void*, size_t, uint8_t, uint8_t);
  friend struct LiveTransports;

  void handleNotification(const void* data, size_t size);
  // Fills in the checksum and hands the packet on; any thread.
  void deliver(std::span<std::byte> packet);
  void setPathMtu(uint32_t size);  // packets of `size` bytes
  // Sends the next probe when one is due; on the thread of handlePacket.
  void probeMtu(std::chrono::steady_clock::time_point now);
  // The probe is over: the association's packets are `mtu` bytes from now.
  void mtuSettled(uint32_t mtu);

  uintptr_t id_ = 0;
  Callbacks callbacks_;
  struct socket* socket_ = nullptr;
  uint16_t localPort_ = 5000, remotePort_ = 5000;
  std::atomic<int> busy_{0};        // callbacks running on other threads
  std::atomic<bool> aborted_{false};
  std::atomic<bool> up_{false};  // the association is established
  // The first 8 bytes of a packet sent since then (0 before one): the
  // ports and the peer's verification tag.
  std::atomic<uint64_t> probeHeader_{0};
  MtuProbe probe_;  // on the thread of handlePacket
  // probe_ has not settled: packets stay at the base. Cleared on the
  // thread of handlePacket, read in onOutput too.
  std::atomic<bool> probing_{true};
  // Follows the window and the RTT after each packet in (the SACKs that move
  // the window); on the thread of handlePacket, with no usrsctp lock held.
  void updatePacing(std::chrono::steady_clock::time_point now);
  // Starts slow start again when random losses hold the window small (see
  // kTrapWindow in sctp.cc); on the thread of handlePacket.
  void escapeLossTrap(std::chrono::steady_clock::time_point now);
  // Gives back a window that usrsctp cut for a random loss (see kUndoCut
  // in sctp.cc) or for a timeout that was not due (kMinRto); on the thread
  // of handlePacket.
  void undoNeedlessCut(std::chrono::steady_clock::time_point now, std::chrono::microseconds minRtt);
  // Sets the window of the association `status` describes to `bytes`
  // (rounded up to whole packets) and its slow-start threshold to the
  // peer's window; false if usrsctp refused.
  bool restartWindow(const ::sctp_status& status, uint32_t bytes);
  std::chrono::steady_clock::time_point lastUndoCheck_;
  uint32_t undoWindow_ = 0;  // the window at the last check, 0 for none
  // At the last check: usrsctp's count of timeouts (all associations), and
  // when the cumulative acknowledgement had last moved.
  uint32_t timeoutsAtCheck_ = 0;
  std::chrono::steady_clock::time_point cumulativeAtCheck_;
  uint64_t undone_ = 0;      // windows given back so far
  uint64_t timeoutsUndone_ = 0;  // of those, cut by a timeout that was not due
  std::chrono::steady_clock::time_point lastTrapCheck_, lastTrapReset_, trapSince_;
  std::chrono::steady_clock::duration trapBackoff_;
  uint64_t resentAtReset_ = 0;
  // send() found the buffer full since the last check: the application is
  // not what limits the rate.
  std::atomic<bool> blocked_{false};
  // What path_ says now.
  struct PathView {
    std::chrono::microseconds minRtt;
    uint64_t rate;
    uint64_t resent;
    std::chrono::steady_clock::time_point cumulativeAdvanced;
  };
  PathView pathView();

  std::chrono::steady_clock::time_point lastStats_, lastTune_, lastPacing_;
  uint64_t pacing_ = 0;  // as last handed to callbacks_.pacing
  // Fed by onOutput (any thread that calls into usrsctp) and handlePacket
  // (the event thread); read through pathView().
  std::mutex pathMutex_;
  PathEstimate path_;
  std::atomic<bool> tracking_{true};  // path_ is fed (see kUntrackedBelow)
  int sendBuffer_ = 0;  // as last set by send(); follows the path
  // Parts of a message delivered before its end, by stream.
  // A message over kMaxMessageSize is dropped whole (`dropped`).
  struct Partial {
    std::vector<std::byte> bytes;
    bool dropped = false;
  };
  std::unordered_map<uint16_t, Partial> partial_;
};

}  // namespace rtc
