// Packetization-layer path MTU discovery for one association (RFC 8899,
// DPLPMTUD, as section 6.2 applies it to SCTP): how large a packet the path
// carries, learnt from probes the peer confirms. A probe is a HEARTBEAT
// padded to the size tried (the owner builds and sends it outside the
// congestion control); its HEARTBEAT-ACK confirms the size.
//
// From the base size every path carries it searches upward to a maximum:
// the largest first (a local limit is often the path's), then halving the
// range between the largest confirmed and the smallest that failed, until
// less than a step is left. A size fails when maxProbes probes of it in a
// row go unanswered, each given probeTimeout or the owner's longer one. The
// search runs again every raiseInterval, in case the path carries more.
// A retransmission timeout while above the base makes the current size
// suspect: it is probed again, and if it fails the path is a black hole for
// it, the size falls back to the base and the search runs below the size
// that failed.
//
// Pure: no clock, no I/O; every input carries the time.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <chrono>
#include <cstddef>

#include "sctp/path_model.h"  // Time, Duration

namespace rtc::sctp {

class PmtuSearch {
 public:
  struct Settings {
    size_t base = 1200;   // bytes of an SCTP packet that every path carries
    // The most ever probed. A probe is not harmless: a peer may take a
    // record too large for it as worse than a loss. Chromium fails its
    // connection on an SCTP packet above 2048 bytes; aiortc reads 1500
    // bytes of a record and keeps the rest for its next read, so every
    // packet after a larger one reaches it one datagram late. 1500 costs
    // nothing where it matters: an Ethernet path carries 1435 (IPv4,
    // AES-GCM), only loopback and jumbo frames more.
    size_t max = 1500;
    size_t step = 32;     // the search stops when the range left is this narrow
    int maxProbes = 3;    // unanswered probes of one size that fail it
    // RFC 8899's timers, shortened for a transfer that lasts seconds or
    // minutes: a probe waits at least this long for its answer (1 s or more
    // in the RFC; the owner passes the path's RTO, when longer), and a
    // finished search runs again this long after (10 minutes in the RFC).
    Duration probeTimeout = std::chrono::milliseconds(200);
    Duration raiseInterval = std::chrono::seconds(30);
  };
  enum class State {
    Idle,        // no limit known yet, or none above the base
    Searching,
    Done,        // until raiseInterval has passed
    Confirming,  // the current size is suspect
  };

  explicit PmtuSearch(const Settings& settings);

  // The largest packet the local side can send on the path: the search
  // starts over from the base below it (and below settings' max).
  void start(size_t limit, Time now);
  // The size packets may have now: the largest confirmed.
  size_t mtu() const { return mtu_; }
  State state() const { return state_; }

  // The size of the probe to send now, 0 for none.
  size_t probeDue() const;
  // The probe left; `timeout` is how long the owner would wait for an
  // answer (its RTO), used when longer than the settings'.
  void onProbeSent(Time now, Duration timeout);
  // A HEARTBEAT-ACK for a probe of `size` came back.
  void onProbeAcked(size_t size, Time now);
  // The data's retransmission timer expired: a sign of a black hole when
  // above the base.
  void onRetransmitTimeout(Time now);

  Time nextTimeout() const;
  void onTimeout(Time now);

 private:
  // The next size to try in the search, 0 when it is done.
  size_t candidate() const;
  void search(size_t low, size_t high, Time now);
  void next(Time now);
  void failed(Time now);

  const Settings s_;
  State state_ = State::Idle;
  size_t mtu_;
  size_t max_;
  // The search: sizes up to low_ are confirmed, high_ and above failed
  // (beyond max_ when none did).
  size_t low_ = 0, high_ = 0;
  size_t probing_ = 0;   // the size being probed, 0 for none
  bool outstanding_ = false;  // a probe of probing_ awaits its answer
  Time deadline_ = Time::max();  // of the outstanding probe
  int unanswered_ = 0;  // probes of probing_ that went unanswered
  Time raiseAt_ = Time::max();
};

}  // namespace rtc::sctp
