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

namespace rtc::sctp {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

// Serial-number arithmetic on TSNs (RFC 1982, 32 bits).
inline bool tsnLess(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool tsnLessEq(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

// The tunables of loss recovery and congestion control, in one place.
struct PathSettings {
  // Bytes of one full packet on the wire (the SCTP packet, DTLS and below
  // not counted): the unit of the window.
  size_t mtu = 1200;
  size_t initialWindowPackets = 10;
  size_t minWindowPackets = 4;
  // RFC 6298 with SCTP's bounds lowered for a data channel: a timeout
  // collapses the window, so it should be rare but never cost a second.
  std::chrono::milliseconds initialRto{1000};
  std::chrono::milliseconds minRto{200};
  std::chrono::milliseconds maxRto{60000};
  // The largest window a path may get (memory bound of the send side).
  size_t maxWindow = 16 * 1024 * 1024;
};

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

  // --- timers
  // The next deadline (retransmission, tail-loss probe or reordering
  // timer), Time::max() when none is armed.
  Time nextTimeout() const;
  enum class Timeout { None, Probe, Retransmit };
  // Probe: send one packet, new data if there is any, else the highest
  // TSN outstanding again. Retransmit: everything outstanding was appended
  // to `lost`. Lost TSNs found by the reordering timer are appended too.
  Timeout onTimeout(Time now, std::vector<uint32_t>& lost);

  // --- view
  uint32_t cumulativeAck() const;
  size_t inFlight() const;
  size_t window() const;
  uint64_t pacingRate() const;  // bytes per second
  Duration smoothedRtt() const;
  Duration minRtt() const;
  Duration rto() const;
};

}  // namespace rtc::sctp
