// The congestion control of PathControl: a model of the path in the manner
// of BBR. It keeps the largest delivery rate of the last rounds and the
// smallest RTT of the last seconds, and sets the window to a gain times
// their product (the path's bandwidth-delay product) and the pacing rate to
// a gain times the rate, the gains following a cycle of states:
//   Startup   probe for the rate exponentially (gain 2.89) until it stops
//             growing (three rounds under 25 % growth, one if the round's
//             RTTs show a queue) or a round loses heavily;
//   Drain     empty the queue Startup built (gain 1/2.89) down to one BDP;
//   ProbeBw   cruise at the rate, probing above it (1.25) for one min-RTT
//             out of eight and draining what that queued (0.75) after;
//   ProbeRtt  every ten seconds without a new smallest RTT, four packets in
//             flight for 200 ms, so the queue empties and the RTT shows
//             (a sample taken after a pause shows it without that).
// Losses alone do not lower the model: random loss leaves the delivery rate
// as it is. Only a round that loses more than lossThreshold of its bytes
// (a queue overflowing, a policer) caps what may be in flight at what the
// round delivered and the rate at the round's rate, until the next probe.
//
// Pure: it sees acknowledgements and losses as PathControl reports them.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace rtc::sctp {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

// The tunables of loss recovery and congestion control, in one place.
struct PathSettings {
  // Bytes of one full packet on the wire (the SCTP packet, DTLS and below
  // not counted) that every path carries: the unit of the initial window,
  // and of the others until path MTU discovery finds a larger one
  // (PathModel::setMtu).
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
  // The RTT assumed for the first flight's pacing until one is sampled
  // (onRttSample() with the handshake's gives a better one).
  std::chrono::milliseconds initialRtt{25};
  // Pacing lets a sender that woke up late catch up on this much time, so
  // a coarse timer does not lower the rate; beyond it, time not used to
  // send is lost.
  std::chrono::microseconds pacingCredit{1000};
  // What a receiver may hold back a SACK for a lone packet: added to the
  // tail-loss probe's timeout when one packet is in flight.
  std::chrono::milliseconds maxAckDelay{200};
  // A round that loses more than this share of its bytes, and at least
  // lossMinPackets, means the path is overflowing (not random loss): the
  // model caps what is in flight and the rate.
  double lossThreshold = 0.15;
  size_t lossMinPackets = 4;
  // A heavy-loss round cuts the rate to the round's own rate, and what may
  // be in flight to what it delivered, but neither by more than this factor
  // at once. The cut is gentle because a receiver's socket that overflows
  // while its reader is away (an ordinary user's holds a few milliseconds
  // of a fast transfer) gives heavy-loss rounds again and again at a rate
  // it takes well: a deep cut at each would keep the flight below that.
  double lossBeta = 0.9;

  // The model's gains. Startup paces at 2/ln 2 times the rate, which
  // doubles it each round; Drain at the inverse. The window is
  // windowGain BDPs in every state, Startup included: 2.89 BDPs would let
  // Startup build a queue of almost two BDPs before its rate stops growing
  // and overflow a bottleneck that holds one. ProbeBw spends one min-RTT
  // in eight above the rate and the next one below it.
  double startupGain = 2.885;
  double windowGain = 2;
  double probeUpGain = 1.25;
  double probeDownGain = 0.75;
  // Startup ends after fullBwRounds rounds in a row whose rate grew by
  // less than fullBwGrowth, or after one such round whose smallest RTT
  // shows a queue: a quarter of the smallest RTT above it, and more than
  // queueingFloor (below that it is jitter).
  double fullBwGrowth = 1.25;
  int fullBwRounds = 3;
  std::chrono::microseconds queueingFloor{2000};
  // Room above windowGain x BDP for acknowledgements that arrive in
  // bursts: the most they delivered beyond the rate in an epoch, over the
  // last one or two windows of aggregationWindowRounds rounds, at most
  // aggregationMaxTime at the rate, and at least aggregationPackets
  // (delayed SACKs cover two packets).
  size_t aggregationPackets = 3;
  int aggregationWindowRounds = 5;
  std::chrono::milliseconds aggregationMaxTime{100};
  // The window is sized for an RTT of at least this: below it the RTT is
  // the hosts' scheduling rather than the path (on loopback 0.2 ms at best,
  // 2 ms when a thread wakes late), and a window sized to the best would
  // leave the sender waiting whenever a thread of either end is late.
  std::chrono::microseconds minWindowRtt{2000};
  // The smallest RTT is forgotten after this long without a new one; then
  // ProbeRtt keeps probeRttPackets in flight for probeRttTime so the queue
  // empties and the path's RTT shows.
  std::chrono::milliseconds minRttWindow{10000};
  std::chrono::milliseconds probeRttTime{200};
  size_t probeRttPackets = 4;

  // RACK's reordering window grows in steps of min-RTT/4 on each loss
  // found to be spurious, up to maxReorderSteps, and falls back to one
  // step after quietEpisodes loss episodes without one (RFC 8985, 6.2).
  int maxReorderSteps = 8;
  int quietEpisodes = 16;
  // The clock's granularity in the RTO (RFC 6298's G).
  std::chrono::microseconds timerGranularity{1000};
};

// What one SACK taught, after PathControl has applied it.
struct AckEvent {
  Time now;
  size_t acked = 0;     // bytes newly acknowledged, cumulatively or in gaps
  size_t lost = 0;      // bytes newly declared lost
  size_t inFlight = 0;  // bytes in flight after the SACK
  uint64_t delivered = 0;  // bytes acknowledged since the start
  // The delivery-rate sample of the SACK (rate 0: none): bytes per second,
  // whether the sender was short of data, and what had been delivered when
  // the newest chunk acknowledged left (meaningful when acked > 0).
  uint64_t rate = 0;
  bool appLimited = false;
  uint64_t priorDelivered = 0;
  Duration rtt{0};   // the smallest RTT sampled by the SACK, 0 if none
  bool rttIdle = false;  // its chunk left when nothing else was outstanding
  Duration srtt{0};  // PathControl's smoothed RTT, 0 before the first
};

class PathModel {
 public:
  explicit PathModel(const PathSettings& settings);

  void onAck(const AckEvent& e);
  // Losses found outside a SACK (the reordering timer).
  void onLoss(size_t bytes);
  // A retransmission timeout: the window collapses to one packet and grows
  // back as packets are acknowledged; onRecovered() (once everything sent
  // before the timeout is acknowledged) restores the window it had.
  void onRetransmitTimeout();
  void onRecovered();
  // Data leaves after a pause (nothing was outstanding).
  void onRestart(Time now);
  // A sample from outside the data (the handshake, a heartbeat), `idle`
  // when taken while nothing was in flight (as for AckEvent::rttIdle).
  void onRttSample(Duration rtt, Time now, bool idle);
  // The size of a full packet from now on: the smallest windows (a timeout,
  // ProbeRtt, the floor) and the loss threshold count packets of it; the
  // initial window stays in packets of settings' mtu.
  void setMtu(size_t mtu) { mtu_ = mtu; }
  size_t mtu() const { return mtu_; }

  size_t window() const { return window_; }
  uint64_t pacingRate() const { return pacingRate_; }
  Duration minRtt() const { return minRtt_; }
  // The bandwidth the model believes in, bytes per second (0: none yet).
  uint64_t bandwidth() const;

  enum class State { Startup, Drain, ProbeBw, ProbeRtt };
  State state() const { return state_; }
  // Rounds that lost more than the loss threshold so far.
  uint64_t heavyLossRounds() const { return heavyLossRounds_; }

 private:
  static constexpr size_t kBwRounds = 10;
  static constexpr int kCycle = 8;

  void startRound(const AckEvent& e);
  void updateBandwidth(const AckEvent& e);
  void updateMinRtt(Duration rtt, Time now, bool idle);
  void endProbeRtt(Time now);
  void updateState(const AckEvent& e);
  void enterProbeBw(Time now);
  void setPhase(int phase, Time now);
  void updateAggregation(const AckEvent& e);
  size_t aggregation() const;
  bool roundShowsQueue() const;
  void updateWindow(const AckEvent& e);
  void updatePacing(Duration srtt);
  size_t bdp(double gain) const;
  double pacingGain() const;
  double windowGain() const;
  double cycleGain(int phase) const;

  const PathSettings s_;
  size_t mtu_;
  State state_ = State::Startup;

  // Rounds: one ends when a chunk sent after it began is acknowledged.
  uint64_t round_ = 0;
  bool roundStart_ = false;  // the current SACK began a round
  uint64_t nextRoundDelivered_ = 0;
  size_t roundAcked_ = 0, roundLost_ = 0;
  // In flight when the current round began, and the one before.
  std::array<size_t, 2> roundInflight_{};
  uint64_t roundMaxRate_ = 0;  // the largest sample of the current round
  Duration roundRtt_ = Duration::max();      // the smallest of the current round
  Duration lastRoundRtt_ = Duration::max();  // and of the one before
  uint64_t heavyLossRounds_ = 0;

  // The largest rate sample of each of the last kBwRounds rounds.
  std::array<uint64_t, kBwRounds> bwSlots_{};
  std::array<uint64_t, kBwRounds> bwSlotRound_{};
  uint64_t maxBw_ = 0;
  // Caps from a heavy-loss round, lifted step by step when probing.
  uint64_t bwLo_ = UINT64_MAX;
  size_t inflightHi_ = SIZE_MAX;

  Duration minRtt_{0};
  Time minRttStamp_{};

  // Startup's plateau test.
  bool fullBw_ = false;
  uint64_t fullBwRate_ = 0;
  int fullBwRounds_ = 0;

  // Acknowledgement aggregation: the current epoch, and the largest
  // excess of each of two windows of rounds.
  Time epochStart_{};
  uint64_t epochAcked_ = 0;
  std::array<size_t, 2> extraAcked_{};
  int aggregationSlot_ = 0;
  int aggregationRounds_ = 0;

  int phase_ = 0;
  Time phaseStart_{};
  Time probeRttDone_{};
  bool probeRttRoundDone_ = false;

  size_t window_;
  size_t priorWindow_ = 0;  // kept across a timeout or ProbeRtt
  bool recovering_ = false;  // since a retransmission timeout
  uint64_t pacingRate_ = 0;
};

}  // namespace rtc::sctp
