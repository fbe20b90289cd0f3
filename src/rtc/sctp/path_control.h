// The sender's view of one association's path: which DATA chunks are in
// flight, which are lost (RACK-TLP, RFC 8985, on TSNs), when to retransmit
// or probe (RFC 6298 RTO, tail-loss probe), how much may be in flight (a
// model of the path: delivery rate and smallest RTT, in the manner of BBR)
// and how fast packets may leave (pacing).
//
// Pure: no clock, no threads, no I/O. Every input carries the time it
// happened at, and the owner (the association) asks for the next deadline
// and calls onTimeout() when it is reached, so tests drive it on a
// simulated clock.
//
// Invariants: the TSNs it knows form one run from cumulativeAck()+1 up to
// the highest sent; a TSN is in flight from its (re)transmission until it
// is acknowledged (cumulatively or in a gap block) or declared lost.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sctp/path_model.h"  // Clock, Time, Duration, PathSettings

namespace rtc::sctp {

// Serial-number arithmetic on TSNs (RFC 1982, 32 bits).
inline bool tsnLess(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool tsnLessEq(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

// One gap-ack block of a SACK, as absolute TSNs, start <= end.
struct TsnRange {
  uint32_t start, end;
};

class PathControl {
 public:
  PathControl(const PathSettings& settings, uint32_t initialTsn);

  // --- sending
  // DATA chunk `tsn` left at `now`: `bytes` is its size on the wire (header
  // and padding included). A new TSN is the one after the highest sent; an
  // older one is a retransmission.
  void onSent(uint32_t tsn, size_t bytes, Time now);
  // A zero-window probe `tsn` (new data or the last probe again) left at
  // `now`, with nothing else in flight. The peer's window is closed, so a
  // probe it refuses is not lost: until a SACK acknowledges data or other
  // data is sent, only the owner's probe timer sends it again, neither the
  // retransmission timer nor a tail-loss probe fires, and the window stays
  // (RFC 9260 6.1). Its delivery is application limited: one chunk per
  // probe interval says nothing of the path's rate.
  void onWindowProbe(uint32_t tsn, size_t bytes, Time now);
  bool windowProbing() const { return windowProbe_; }
  // Bytes that may still go into flight now (window less in flight).
  size_t allowance() const;
  // The earliest time the next packet may leave (<= now: at once).
  Time nextSendTime() const;
  // The owner had nothing to send while the window had room: rate samples
  // taken until that data is acknowledged do not lower the model.
  void onApplicationLimited();

  // --- acknowledgement
  // A SACK whose cumulative ack and gap blocks the owner has checked
  // (cumulativeAck() <= cumTsn <= highest sent, blocks above cumTsn, in
  // order). Appends the TSNs declared lost by it to `lost`: the owner
  // retransmits them, first come first.
  void onSack(uint32_t cumTsn, std::span<const TsnRange> gaps, Time now,
              std::vector<uint32_t>& lost);

  // The duplicate TSNs of a SACK (given before the SACK itself): the peer
  // received those chunks twice. One we sent again was not lost, and the
  // reordering window widens a step, once a round trip at most (RFC 8985
  // 6.2 with SCTP's duplicate reports for DSACK).
  void onDuplicates(std::span<const uint32_t> tsns, Time now);

  // --- timers
  // The next deadline (retransmission, tail-loss probe or reordering
  // timer), Time::max() when none is armed.
  Time nextTimeout() const;
  enum class Timeout { None, Probe, Retransmit };
  // Probe: send one packet, new data if there is any, else probeTsn()
  // again (allowance() and nextSendTime() let it leave).
  // Retransmit: everything outstanding was appended to `lost`, those
  // declared lost earlier included (the owner skips a TSN listed twice:
  // isLost()). Lost TSNs found by the reordering timer are appended too.
  Timeout onTimeout(Time now, std::vector<uint32_t>& lost);

  // --- view
  uint32_t cumulativeAck() const;
  // The highest TSN in flight (neither acknowledged nor declared lost):
  // what a probe without new data sends again. A TSN the peer reported in
  // a gap block would teach nothing.
  uint32_t probeTsn() const;
  size_t inFlight() const;
  size_t window() const;
  uint64_t pacingRate() const;  // bytes per second
  Duration smoothedRtt() const;
  Duration minRtt() const;
  Duration rto() const;

  // Whether `tsn` was declared lost and has been neither resent nor
  // acknowledged since: a TSN acknowledged late (the original was only
  // delayed), or listed twice, need not be sent again.
  bool isLost(uint32_t tsn) const;
  // An RTT measured outside the data (the handshake, a HEARTBEAT): seeds
  // the RTO and the first flight's pacing; taken while nothing is in
  // flight, it stands in for the model's ProbeRtt.
  void onRttSample(Duration rtt, Time now);
  // Packets may be this large from now on (path MTU discovery).
  void setMtu(size_t mtu) { model_.setMtu(mtu); }
  const PathModel& model() const { return model_; }

  // What loss recovery did so far, for diagnostics: chunks declared lost
  // (RACK or a timeout), of those found delivered after all, tail-loss
  // probes and retransmission timeouts.
  struct Counts {
    uint64_t lost = 0, spurious = 0, probes = 0, timeouts = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  enum class State : uint8_t { InFlight, Acked, Lost };
  // One TSN of the run cumulativeAck()+1 .. highest sent, with what the
  // rate samples need, as of its last transmission.
  struct Chunk {
    Time sent;
    Time deliveredTime;  // deliveredTime_ then
    Time firstSent;      // firstSent_ then
    uint64_t seq;        // transmission order, retransmissions included
    uint64_t delivered;  // delivered_ then
    uint32_t bytes;
    State state;
    uint8_t sends;  // saturates
    bool appLimited;
    bool idle;  // new, and nothing was outstanding: no queue of ours ahead of it
  };
  // A retransmission, in order of leaving; stale once its chunk was sent
  // again (seq differs) or is no longer in flight.
  struct Resend {
    uint32_t tsn;
    uint64_t seq;
  };

  Chunk& at(uint32_t tsn) { return ring_[tsn & (ring_.size() - 1)]; }
  const Chunk& at(uint32_t tsn) const { return ring_[tsn & (ring_.size() - 1)]; }
  void grow();
  void deliver(Chunk& c, Time now);
  void ackGaps(std::span<const TsnRange> gaps, Time now);
  void markLost(uint32_t tsn, Chunk& c, std::vector<uint32_t>& lost);
  void detectLosses(Time now, std::vector<uint32_t>& lost);
  void spuriousLoss();
  void widenReorderWindow();
  void undoTimeout();
  Duration rackMinRtt() const;
  void rttSample(Duration rtt);
  void armProbe(Time now);
  Duration probeTimeout() const;
  Duration reorderWindow() const;
  bool outstanding() const { return highest_ != cum_; }

  const PathSettings s_;
  PathModel model_;

  // The scoreboard, indexed by TSN modulo its size (a power of two).
  std::vector<Chunk> ring_;
  uint32_t cum_;      // cumulative ack
  uint32_t highest_;  // highest TSN sent; == cum_ when none is outstanding
  size_t inFlight_ = 0;
  size_t lostPending_ = 0;  // chunks declared lost, not yet resent
  uint64_t seq_ = 0;
  // The gap blocks of the previous SACK: a TSN they covered is known.
  std::vector<TsnRange> prevGaps_;
  uint32_t reportedHigh_;  // the highest TSN the last SACK reported
  // RACK: chunks sent once are checked in TSN order from scanTsn_ (all
  // below it are acknowledged, lost or resent); retransmissions in resent_
  // from resentHead_.
  uint32_t scanTsn_;
  std::vector<Resend> resent_;
  size_t resentHead_ = 0;
  // The most recently sent chunk acknowledged so far (0: none) and its RTT.
  uint64_t rackSeq_ = 0;
  Duration rackRtt_{0};
  int reorderSteps_ = 1;    // the reordering window, in min-RTT/4 steps
  int quietEpisodes_ = 0;   // loss episodes since the last spurious loss
  Time duplicateWidened_{};  // when a duplicate last widened the window

  // RFC 6298.
  Duration srtt_{0}, rttvar_{0}, rto_;
  // Timers, Time::max() when not armed.
  Time rtoAt_ = Time::max();
  Time probeAt_ = Time::max();
  Time reorderAt_ = Time::max();
  bool probing_ = false;     // a probe was sent; no other until data is acked
  bool probeOwed_ = false;   // the probe's packet has not left yet
  bool windowProbe_ = false;  // what is in flight is a zero-window probe
  bool recovering_ = false;  // since a timeout, until recoveryEnd_ is acked
  uint32_t recoveryEnd_ = 0;
  uint64_t timeoutSeq_ = 0;        // the last transmission before the timeout
  bool timeoutSilent_ = false;     // no SACK came for an RTO before it
  bool timeoutSpurious_ = false;   // one of those was delivered since
  Time lastSack_{};

  // Delivery rate: totals now, and the sample of the current SACK.
  uint64_t delivered_ = 0;
  Time deliveredTime_{};
  Time firstSent_{};
  uint64_t appLimitedUntil_ = 0;  // delivered_ that ends the limited period
  struct RateSample {
    bool valid = false;
    uint64_t seq = 0;  // of the chunk sent last among those acknowledged
    uint64_t priorDelivered = 0;
    Time priorTime{};
    Duration sendElapsed{0};
    bool appLimited = false;
    Duration minRtt{0};
    bool minRttIdle = false;  // of a chunk that left an idle path
    size_t acked = 0, lost = 0;
  } rs_;

  Time nextSend_ = Time::min();
  Counts counts_;
};

}  // namespace rtc::sctp
