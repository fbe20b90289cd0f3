#include "sctp/path_model.h"

#include <algorithm>

#include "sctp/path_control.h"

namespace rtc::sctp {
namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

PathModel::PathModel(const PathSettings& settings)
    : s_(settings), mtu_(settings.mtu), window_(settings.initialWindowPackets * settings.mtu) {
  updatePacing(Duration(0));
}

uint64_t PathModel::bandwidth() const { return std::min(maxBw_, bwLo_); }

size_t PathModel::bdp(double gain) const {
  const uint64_t bw = bandwidth();
  if (bw == 0 || minRtt_ == Duration(0)) return s_.initialWindowPackets * s_.mtu;
  return size_t(gain * double(bw) * seconds(minRtt_));
}

double PathModel::pacingGain() const {
  switch (state_) {
    case State::Startup: return s_.startupGain;
    case State::Drain: return 1 / s_.startupGain;
    case State::ProbeBw: return cycleGain(phase_);
    case State::ProbeRtt: return 1;
  }
  return 1;
}

// The same in every state (PathSettings::windowGain says why).
double PathModel::windowGain() const { return s_.windowGain; }

double PathModel::cycleGain(int phase) const {
  return phase == 0 ? s_.probeUpGain : phase == 1 ? s_.probeDownGain : 1;
}

void PathModel::onAck(const AckEvent& e) {
  roundStart_ = e.acked > 0 && e.priorDelivered >= nextRoundDelivered_;
  if (roundStart_) startRound(e);
  roundAcked_ += e.acked;
  roundLost_ += e.lost;
  updateBandwidth(e);
  if (e.rtt > Duration(0)) {
    roundRtt_ = std::min(roundRtt_, e.rtt);
    updateMinRtt(e.rtt, e.now, e.rttIdle);
  }
  updateState(e);
  updateAggregation(e);
  updateWindow(e);
  updatePacing(e.srtt);
}

void PathModel::onLoss(size_t bytes) { roundLost_ += bytes; }

void PathModel::onRttSample(Duration rtt, Time now, bool idle) {
  updateMinRtt(rtt, now, idle);
  updatePacing(rtt);
}

// The round that ends is judged on its losses: heavy loss means the path
// cannot hold what was in flight, whatever the rate samples say.
void PathModel::startRound(const AckEvent& e) {
  nextRoundDelivered_ = e.delivered;
  ++round_;
  const size_t lost = roundLost_, acked = roundAcked_;
  // Losses are found about a round after the chunks left: a round that
  // delivered little (the sender running dry) is judged against what was
  // in flight when it or the round before began, not against its own few
  // acknowledgements.
  const size_t volume = std::max({lost + acked, roundInflight_[0], roundInflight_[1]});
  roundInflight_[1] = roundInflight_[0];
  roundInflight_[0] = e.inFlight;
  const uint64_t roundRate = roundMaxRate_;
  roundLost_ = roundAcked_ = 0;
  roundMaxRate_ = 0;
  lastRoundRtt_ = roundRtt_;
  roundRtt_ = Duration::max();
  if (lost < s_.lossMinPackets * mtu_ ||
      double(lost) <= s_.lossThreshold * double(volume)) {
    return;
  }
  ++heavyLossRounds_;
  bwLo_ = std::max<uint64_t>(roundRate, uint64_t(s_.lossBeta * double(bandwidth())));
  // Not below lossBeta of what was in flight: most of a round can be
  // found lost at once (a burst into a full queue), and a cap at the few
  // chunks it delivered would take many probing cycles to lift.
  inflightHi_ = std::max({acked, size_t(s_.lossBeta * double(volume)), s_.minWindowPackets * mtu_});
  if (state_ == State::Startup) {
    fullBw_ = true;
    state_ = State::Drain;
  } else if (state_ == State::ProbeBw && phase_ == 0) {
    setPhase(1, e.now);
  }
}

void PathModel::updateBandwidth(const AckEvent& e) {
  if (e.rate == 0) return;
  roundMaxRate_ = std::max(roundMaxRate_, e.rate);
  // An application-limited sample shows less than the path can carry;
  // it counts only where it shows more than the model knew.
  if (e.appLimited && e.rate < maxBw_) return;
  const size_t slot = round_ % kBwRounds;
  if (bwSlotRound_[slot] != round_) {
    bwSlotRound_[slot] = round_;
    bwSlots_[slot] = 0;
  }
  bwSlots_[slot] = std::max(bwSlots_[slot], e.rate);
  maxBw_ = 0;
  for (size_t i = 0; i < kBwRounds; ++i) {
    if (bwSlotRound_[i] + kBwRounds > round_) maxBw_ = std::max(maxBw_, bwSlots_[i]);
  }
}

// A sample taken while nothing of ours was queued on the path (`idle`)
// shows what ProbeRtt would: it renews an expired smallest RTT without
// starting ProbeRtt, and ends a ProbeRtt under way.
void PathModel::updateMinRtt(Duration rtt, Time now, bool idle) {
  const bool expired = minRtt_ != Duration(0) && now - minRttStamp_ > Duration(s_.minRttWindow);
  if (minRtt_ == Duration(0) || rtt <= minRtt_ || expired) {
    minRtt_ = rtt;
    minRttStamp_ = now;
  }
  if (expired && !idle && state_ != State::ProbeRtt) {
    state_ = State::ProbeRtt;
    priorWindow_ = std::max(priorWindow_, window_);
    probeRttDone_ = Time::max();
    probeRttRoundDone_ = false;
  }
  if (idle && state_ == State::ProbeRtt) endProbeRtt(now);
}

// Even the smallest RTT of the last round stood above the path's own.
bool PathModel::roundShowsQueue() const {
  return lastRoundRtt_ != Duration::max() &&
         lastRoundRtt_ > minRtt_ + std::max<Duration>(minRtt_ / 4, s_.queueingFloor);
}

void PathModel::updateState(const AckEvent& e) {
  if (state_ == State::Startup && roundStart_ && !e.appLimited) {
    // A round whose rate did not grow while even its smallest RTT shows a
    // queue ends Startup at once: the path is full, and two more rounds
    // would only lengthen the queue.
    if (maxBw_ >= uint64_t(double(fullBwRate_) * s_.fullBwGrowth)) {
      fullBwRate_ = maxBw_;
      fullBwRounds_ = 0;
    } else if (roundShowsQueue() || ++fullBwRounds_ >= s_.fullBwRounds) {
      fullBw_ = true;
      state_ = State::Drain;
    }
  }
  if (state_ == State::Drain && e.inFlight <= bdp(1)) enterProbeBw(e.now);
  if (state_ == State::ProbeBw) {
    const bool full = e.now - phaseStart_ > minRtt_;
    bool next = full;
    if (phase_ == 0) next = full && (e.lost > 0 || e.inFlight >= bdp(cycleGain(0)));
    if (phase_ == 1) next = full || e.inFlight <= bdp(1);
    if (next) setPhase((phase_ + 1) % kCycle, e.now);
  }
  if (state_ == State::ProbeRtt) {
    if (probeRttDone_ == Time::max() && e.inFlight <= s_.probeRttPackets * mtu_) {
      probeRttDone_ = e.now + s_.probeRttTime;
      nextRoundDelivered_ = e.delivered;  // and at least a round from now
    } else if (probeRttDone_ != Time::max()) {
      if (roundStart_) probeRttRoundDone_ = true;
      if (probeRttRoundDone_ && e.now >= probeRttDone_) endProbeRtt(e.now);
    }
  }
}

// The smallest RTT was measured just now: the window ProbeRtt set aside
// comes back.
void PathModel::endProbeRtt(Time now) {
  minRttStamp_ = now;
  window_ = std::max(window_, priorWindow_);
  priorWindow_ = 0;
  if (fullBw_) {
    enterProbeBw(now);
  } else {
    state_ = State::Startup;
  }
}

void PathModel::enterProbeBw(Time now) {
  state_ = State::ProbeBw;
  setPhase(2, now);  // cruise first: Drain has just emptied the queue
}

// Each probe upwards lifts the caps of a heavy-loss round a step, so a
// path that got better is found again within a few cycles.
void PathModel::setPhase(int phase, Time now) {
  phase_ = phase;
  phaseStart_ = now;
  if (phase != 0) return;
  bwLo_ = UINT64_MAX;
  if (inflightHi_ != SIZE_MAX) {
    inflightHi_ += inflightHi_ / 4;
    if (inflightHi_ > bdp(2 * s_.windowGain)) inflightHi_ = SIZE_MAX;
  }
}

// Acknowledgements that come in bursts (a receiver or a sender whose event
// loop reads many packets at once, delayed SACKs) deliver more at a time
// than the rate explains: an epoch lasts while the acknowledgements run
// ahead of the rate, and what they delivered beyond it must be in flight
// besides the BDP, or the window shrinks to what one burst delivers and
// the rate measured with it.
void PathModel::updateAggregation(const AckEvent& e) {
  const uint64_t bw = bandwidth();
  if (e.acked == 0 || bw == 0) return;
  if (roundStart_ && ++aggregationRounds_ >= s_.aggregationWindowRounds) {
    aggregationRounds_ = 0;
    aggregationSlot_ ^= 1;
    extraAcked_[aggregationSlot_] = 0;
  }
  uint64_t expected = uint64_t(double(bw) * seconds(e.now - epochStart_));
  if (epochAcked_ <= expected) {
    epochStart_ = e.now;
    epochAcked_ = 0;
    expected = 0;
  }
  epochAcked_ += e.acked;
  const size_t extra = size_t(std::min<uint64_t>(epochAcked_ - expected, window_));
  extraAcked_[aggregationSlot_] = std::max(extraAcked_[aggregationSlot_], extra);
}

// Not in Startup (the acknowledgements run ahead of a rate that is still
// growing there), nor while the last round's smallest RTT shows a queue:
// then the window already keeps the bottleneck busy, and the room would
// only overflow its queue.
size_t PathModel::aggregation() const {
  if (!fullBw_ || roundShowsQueue()) return s_.aggregationPackets * mtu_;
  const size_t extra = std::max(extraAcked_[0], extraAcked_[1]);
  const size_t cap = size_t(double(bandwidth()) * seconds(s_.aggregationMaxTime));
  return std::max(std::min(extra, cap), s_.aggregationPackets * mtu_);
}

void PathModel::updateWindow(const AckEvent& e) {
  const size_t floor = size_t(windowGain() * double(bandwidth()) * seconds(s_.minWindowRtt));
  const size_t target = std::max(bdp(windowGain()), floor) + aggregation();
  if (fullBw_ || recovering_) {
    window_ = std::min(window_ + e.acked, target);
  } else if (window_ < target || e.delivered < s_.initialWindowPackets * s_.mtu) {
    window_ += e.acked;
  }
  window_ = std::min(window_, inflightHi_);
  // After a timeout the window starts again from one packet.
  window_ = std::clamp(window_, recovering_ ? mtu_ : s_.minWindowPackets * mtu_,
                       s_.maxWindow);
  if (state_ == State::ProbeRtt) window_ = std::min(window_, s_.probeRttPackets * mtu_);
}

void PathModel::updatePacing(Duration srtt) {
  const uint64_t bw = bandwidth();
  uint64_t rate;
  if (bw == 0) {
    const Duration rtt = srtt > Duration(0) ? srtt : Duration(s_.initialRtt);
    rate = uint64_t(s_.startupGain * double(window_) / seconds(rtt));
  } else {
    rate = uint64_t(pacingGain() * double(bw));
  }
  // Startup never slows down: its samples only grow. Before the first
  // sample the rate is a guess from the RTT, and a measured RTT replaces
  // the assumed one.
  if (state_ == State::Startup && bw > 0) rate = std::max(rate, pacingRate_);
  pacingRate_ = std::max<uint64_t>(rate, 1);
}

// A ProbeRtt whose time ran out during the pause has done its work: the
// queue emptied with nothing in flight, and the first chunk's RTT shows it.
void PathModel::onRestart(Time now) {
  if (state_ == State::ProbeRtt && probeRttDone_ != Time::max() && now >= probeRttDone_) endProbeRtt(now);
}

void PathModel::onRetransmitTimeout() {
  if (!recovering_) priorWindow_ = std::max(priorWindow_, window_);
  recovering_ = true;
  window_ = mtu_;
}

void PathModel::onRecovered() {
  if (!recovering_) return;
  recovering_ = false;
  window_ = std::max(window_, priorWindow_);
  priorWindow_ = 0;
}

}  // namespace rtc::sctp
