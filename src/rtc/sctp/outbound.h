// The sending side of one association: the messages the application gave,
// in the order it gave them, cut into DATA chunks that fit a packet, TSNs
// assigned, kept until the peer acknowledges them, and sent again when the
// path control declares them lost (retransmissions before new data). What
// goes into flight is held to the path's window, the peer's receive window
// and the pacing time.
//
// Memory: the bytes held are bounded by limit() (twice the path's window,
// within Settings' bounds) and by the send share of the memory budget,
// which grows as the application gives bytes and shrinks as the peer
// acknowledges them; a share that cannot grow makes accept() take fewer
// bytes (writable follows once room has come free).
//
// Pure: no clock, no threads; the association passes the time in.
//
// Invariants: chunks_ holds one record per TSN from cumulativeAck()+1 to
// the highest sent (nextTsn_-1); a message is held (and counted in
// buffered_) from accept() until its last chunk is cumulatively
// acknowledged; the fragments of one message have consecutive TSNs (no
// other message is cut while one is half cut), as SCTP without I-DATA
// requires; a stream whose reset is in flight gets no new message cut.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "sctp/budget.h"
#include "sctp/chunk.h"
#include "sctp/path_control.h"

namespace rtc::sctp {

class Outbound {
 public:
  struct Settings {
    size_t mtu = 1200;  // bytes of an SCTP packet at first (setMtu() changes it)
    // Bytes held (waiting or unacknowledged): twice the path's window,
    // within these bounds.
    size_t minBuffer = 1024 * 1024;
    size_t maxBuffer = 8 * 1024 * 1024;
    // writable is due once a refused sender finds this much room.
    size_t writableRoom = 64 * 1024;
    // The longest wait between two zero-window probes.
    std::chrono::milliseconds maxProbeInterval{60000};
  };

  // Without a budget only limit() bounds the buffer.
  Outbound(const Settings& settings, const PathSettings& path, uint32_t initialTsn,
           std::shared_ptr<Budget> budget = nullptr);

  // The peer's receive window and inbound streams, from its INIT or INIT-ACK.
  void setPeer(uint32_t window, uint16_t streams);

  // --- the application
  // Takes `data` as (part of) a message; `last` ends it once all of it is
  // taken. Returns the bytes taken: fewer when the buffer is nearly full, 0
  // when it is full (writable follows). -1 for a stream the peer does not have.
  ptrdiff_t accept(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last);
  // Room opened for a sender that was refused; true once per refusal.
  bool takeWritable();
  size_t buffered() const { return buffered_; }
  // Nothing waits to be sent or acknowledged.
  bool idle() const { return pending_.empty() && chunks_.empty(); }

  // --- packets
  // There is DATA the window and the peer's window let go now (pacing aside).
  bool sendable() const;
  Time nextSendTime() const { return path_.nextSendTime(); }
  // A tail-loss probe is due: it goes at once, past the window and the pacing.
  bool probeDue() const { return probe_; }
  // Appends to `packet` the DATA chunks that fit it (its size stays within
  // the packet size), retransmissions first; returns how many. `now` is
  // reported to the path control for each. The last chunk has the I
  // bit when the packet is a probe, or nothing waits behind it and it ends
  // a message or is all that is in flight.
  size_t fill(std::vector<std::byte>& packet, Time now);

  // --- acknowledgements
  enum class SackVerdict { Taken, Old, Violation };
  // A SACK of the peer: the violations are a cumulative ack or a gap block
  // past the highest TSN sent.
  SackVerdict onSack(const Sack& sack, Time now);
  // The cumulative TSN of a SHUTDOWN.
  SackVerdict onCumulativeAck(uint32_t tsn, Time now);

  // --- timers: the path control's, and the zero-window probe's
  Time nextTimeout() const { return std::min(path_.nextTimeout(), windowProbeAt_); }
  void onTimeout(Time now);

  // --- stream resets (RFC 6525 outgoing)
  void requestReset(uint16_t stream);
  // The streams to name in a request now: asked for, and with nothing of
  // theirs still to be cut into chunks. They are paused until reset() or
  // resume().
  std::vector<uint16_t> takeResettable();
  bool resetWanted() const { return !resetWanted_.empty(); }
  // The peer performed the reset: the streams' sequence numbers start at 0.
  void reset(std::span<const uint16_t> streams);
  void resume(std::span<const uint16_t> streams);
  uint32_t lastTsn() const { return nextTsn_ - 1; }

  // An RTT measured outside the data (the handshake).
  void onRttSample(Duration rtt, Time now) { path_.onRttSample(rtt, now); }
  // Packets may be this large from now on (path MTU discovery). Chunks
  // already cut keep their size: one larger than a packet now is (re)sent
  // alone in a packet of its own, since SCTP cannot cut a TSN again.
  void setMtu(size_t mtu);
  size_t mtu() const { return mtu_; }

  uint32_t cumulativeAck() const { return path_.cumulativeAck(); }
  const PathControl& path() const { return path_; }
  // Bytes sent again so far.
  uint64_t resent() const { return resent_; }
  // The peer's receive window as last announced, less what is in flight.
  uint32_t peerWindow() const { return peerWindow_; }
  // The peer's last SACK said it has no room: it owes no answer until a
  // zero-window probe (or a retransmission) reaches it.
  bool peerWindowClosed() const { return announcedWindow_ == 0; }

 private:
  struct Message {
    uint16_t stream = 0;
    uint16_t ssn = 0;
    uint32_t ppid = 0;
    std::vector<std::byte> bytes;
    size_t cut = 0;  // bytes already in chunks
    bool complete = false;
    bool started = false;
    size_t unacked = 0;  // chunks not yet cumulatively acknowledged
  };
  struct Record {
    Message* message;
    uint32_t offset;
    uint16_t length;
    bool beginning, ending;
    bool queued = false;  // in resend_
  };

  size_t limit() const;
  // The bytes the buffer may hold now, the share grown first when `more`
  // bytes would not fit it.
  size_t room(size_t more);
  // Gives back what the share holds beyond the buffer and a grain.
  void shrinkShare();
  // No chunk waits to be cut or sent again.
  bool nothingQueued() const;
  size_t maxPayload() const { return mtu_ - kCommonHeader - kDataHeader; }
  // The message to cut the next chunk from, or null.
  Message* nextMessage();
  // The next chunk of `m` would be: its payload bytes (0: none yet).
  size_t nextLength(const Message& m) const;
  void append(std::vector<std::byte>& packet, uint32_t tsn, const Record& r);
  void release(uint32_t cumulative);
  void queueLost();
  bool paused(uint16_t stream) const { return paused_.count(stream) != 0; }
  // New data of `length` bytes may go now as far as the peer's window goes.
  bool peerTakes(size_t length) const;
  // After the peer's window changed: arms the zero-window probe, or clears it.
  void watchWindow(Time now);
  // A zero-window probe left at `now`: the next is due an interval later.
  void probed(Time now);

  const Settings settings_;
  size_t mtu_;
  PathControl path_;
  Budget::Share share_;
  uint32_t nextTsn_;
  uint32_t firstTsn_;  // TSN of chunks_.front()
  uint32_t peerWindow_ = 0;
  uint32_t announcedWindow_ = 0;  // a_rwnd of the last SACK (of the INIT first)
  // RFC 9260 6.1: while the peer's window is closed and nothing is in
  // flight, one chunk of new data goes as a probe, the first an RTO after
  // the window closed, each later one twice as long after the one before
  // (up to maxProbeInterval). A probe the peer refuses stays in flight and is the
  // next probe; once the window opens it goes again at once.
  Duration windowProbeInterval_{0};  // 0: the window is open
  Time windowProbeAt_ = Time::max();
  bool windowProbe_ = false;  // due: one chunk of new data past the closed window
  uint16_t peerStreams_ = 0;
  std::vector<uint16_t> nextSsn_;  // by stream
  std::deque<std::unique_ptr<Message>> pending_;  // not yet cut whole, in order given
  std::deque<std::unique_ptr<Message>> cut_;      // cut whole, awaiting acknowledgement, in TSN order
  std::deque<Record> chunks_;
  std::deque<uint32_t> resend_;  // TSNs declared lost, in order
  std::vector<uint32_t> lost_;   // scratch for the path control
  std::vector<TsnRange> ranges_;  // scratch
  std::vector<uint32_t> duplicates_;  // scratch
  bool probe_ = false;  // a tail-loss probe is due: one packet past the window
  size_t buffered_ = 0;
  bool refused_ = false;
  bool writable_ = false;
  std::set<uint16_t> resetWanted_, paused_;
  uint64_t resent_ = 0;
};

}  // namespace rtc::sctp
