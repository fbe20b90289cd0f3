#include "sctp/path_control.h"

#include <algorithm>

namespace rtc::sctp {
namespace {

// The scoreboard's first size; it doubles when a window needs more.
constexpr size_t kInitialRing = 256;

int64_t nanos(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

PathControl::PathControl(const PathSettings& settings, uint32_t initialTsn)
    : s_(settings),
      model_(settings),
      ring_(kInitialRing),
      cum_(initialTsn - 1),
      highest_(initialTsn - 1),
      reportedHigh_(initialTsn - 1),
      scanTsn_(initialTsn),
      rto_(settings.initialRto) {}

void PathControl::grow() {
  std::vector<Chunk> bigger(ring_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (uint32_t t = cum_ + 1; tsnLessEq(t, highest_); ++t) bigger[t & mask] = at(t);
  ring_.swap(bigger);
}

void PathControl::onSent(uint32_t tsn, size_t bytes, Time now) {
  windowProbe_ = false;
  Chunk* c;
  if (tsn == highest_ + 1) {
    if (size_t(highest_ - cum_) + 1 >= ring_.size()) grow();
    const bool idle = !outstanding();
    highest_ = tsn;
    c = &at(tsn);
    *c = Chunk{};
    c->idle = idle;
    if (idle) model_.onRestart(now);
    c->bytes = uint32_t(bytes);
    c->state = State::Lost;  // not in flight yet: counted below
    c->sends = 1;
  } else {
    if (!tsnLess(cum_, tsn) || tsnLess(highest_, tsn)) return;  // acknowledged already
    c = &at(tsn);
    if (c->state == State::Lost) --lostPending_;
    if (c->sends < UINT8_MAX) ++c->sends;
    c->state = c->state == State::InFlight ? State::InFlight : State::Lost;
    resent_.push_back(Resend{tsn, seq_ + 1});
  }
  if (inFlight_ == 0) firstSent_ = deliveredTime_ = now;
  c->seq = ++seq_;
  c->sent = now;
  c->delivered = delivered_;
  c->deliveredTime = deliveredTime_;
  c->firstSent = firstSent_;
  c->appLimited = appLimitedUntil_ != 0;
  if (c->state != State::InFlight) {
    c->state = State::InFlight;
    inFlight_ += c->bytes;
  }

  // The credit is for time a sender lost to a late wake-up; the first
  // packet has lost none, so the first flight is paced from it on.
  const uint64_t rate = model_.pacingRate();
  const Time base = nextSend_ == Time::min() ? now : std::max(nextSend_, now - Duration(s_.pacingCredit));
  nextSend_ = base + std::chrono::nanoseconds(int64_t(bytes * 1'000'000'000ull / rate));

  if (rtoAt_ == Time::max()) rtoAt_ = now + rto_;
  probeOwed_ = false;
  armProbe(now);
}

void PathControl::onWindowProbe(uint32_t tsn, size_t bytes, Time now) {
  onApplicationLimited();
  onSent(tsn, bytes, now);
  windowProbe_ = true;
  rtoAt_ = probeAt_ = Time::max();
}

size_t PathControl::allowance() const {
  const size_t window = model_.window();
  size_t room = window > inFlight_ ? window - inFlight_ : 0;
  if (probeOwed_) room = std::max(room, model_.mtu());
  return room;
}

Time PathControl::nextSendTime() const { return probeOwed_ ? Time::min() : nextSend_; }

void PathControl::onApplicationLimited() {
  appLimitedUntil_ = std::max<uint64_t>(delivered_ + inFlight_, 1);
}

void PathControl::onSack(uint32_t cumTsn, std::span<const TsnRange> gaps, Time now,
                         std::vector<uint32_t>& lost) {
  rs_ = RateSample{};
  lastSack_ = now;
  if (tsnLess(highest_, cumTsn)) cumTsn = highest_;
  const bool advanced = tsnLess(cum_, cumTsn);
  while (tsnLess(cum_, cumTsn)) {
    Chunk& c = at(++cum_);
    if (c.state != State::Acked) deliver(c, now);
  }
  ackGaps(gaps, now);
  if (rs_.acked > 0) probing_ = windowProbe_ = false;
  reportedHigh_ = gaps.empty() ? cum_ : std::max(cum_, gaps.back().end, tsnLess);
  if (timeoutSpurious_) undoTimeout();
  if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
  if (advanced) {
    // The timer measures how long the oldest data has gone unacknowledged:
    // restarting it on every advance keeps a long transfer from timing out
    // while the path delivers.
    rtoAt_ = outstanding() && !windowProbe_ ? now + rto_ : Time::max();
    if (recovering_ && tsnLessEq(recoveryEnd_, cum_)) {
      recovering_ = false;
      model_.onRecovered();
    }
  }
  detectLosses(now, lost);

  AckEvent e;
  e.now = now;
  e.acked = rs_.acked;
  e.lost = rs_.lost;
  e.inFlight = inFlight_;
  e.delivered = delivered_;
  e.rtt = rs_.minRtt;
  e.rttIdle = rs_.minRttIdle;
  e.srtt = srtt_;
  if (rs_.valid) {
    e.priorDelivered = rs_.priorDelivered;
    e.appLimited = rs_.appLimited;
    // The rate is what was delivered over the longer of the send and the
    // acknowledgement intervals: a burst of SACKs cannot show more than
    // the chunks' own spacing allowed, nor a burst of sends.
    const Duration interval = std::max(rs_.sendElapsed, deliveredTime_ - rs_.priorTime);
    const Duration floor = rackMinRtt();
    if (interval > Duration(0) && interval >= floor) {
      e.rate = uint64_t(double(delivered_ - rs_.priorDelivered) * 1e9 / double(nanos(interval)));
    }
  }
  model_.onAck(e);
  armProbe(now);
}

void PathControl::deliver(Chunk& c, Time now) {
  if (c.state == State::InFlight) {
    inFlight_ -= c.bytes;
  } else if (c.state == State::Lost) {
    // Acknowledged before it was sent again: the loss was reordering, or
    // the timeout that declared it came too early.
    --lostPending_;
    spuriousLoss();
    if (recovering_ && timeoutSilent_ && c.seq <= timeoutSeq_) timeoutSpurious_ = true;
  }
  c.state = State::Acked;
  rs_.acked += c.bytes;
  delivered_ += c.bytes;
  deliveredTime_ = now;

  const Duration rtt = now - c.sent;
  const Duration minRtt = rackMinRtt();
  if (c.sends == 1) {
    rttSample(rtt);
    if (rs_.minRtt == Duration(0) || rtt < rs_.minRtt) {
      rs_.minRtt = rtt;
      rs_.minRttIdle = c.idle;
    }
  } else if (rtt < minRtt / 2) {
    // Too early to be the retransmission's: the original arrived.
    spuriousLoss();
  }
  // RACK follows the chunk sent last among those delivered; a resent one
  // only when its acknowledgement cannot be the original's.
  if (c.seq > rackSeq_ && (c.sends == 1 || rtt >= minRtt)) {
    rackSeq_ = c.seq;
    rackRtt_ = rtt;
  }
  if (!rs_.valid || c.seq > rs_.seq) {
    rs_.valid = true;
    rs_.seq = c.seq;
    rs_.priorDelivered = c.delivered;
    rs_.priorTime = c.deliveredTime;
    rs_.sendElapsed = c.sent - c.firstSent;
    rs_.appLimited = c.appLimited;
    firstSent_ = c.sent;
  }
}

// Only what the previous SACK did not cover is walked: a gap block is
// repeated by every SACK until the hole below it fills, and walking it
// again each time would cost a window per SACK.
void PathControl::ackGaps(std::span<const TsnRange> gaps, Time now) {
  size_t j = 0;
  for (const TsnRange& g : gaps) {
    uint32_t t = tsnLess(cum_, g.start) ? g.start : cum_ + 1;
    const uint32_t end = tsnLess(highest_, g.end) ? highest_ : g.end;
    while (tsnLessEq(t, end)) {
      while (j < prevGaps_.size() && tsnLess(prevGaps_[j].end, t)) ++j;
      if (j < prevGaps_.size() && tsnLessEq(prevGaps_[j].start, t)) {
        t = prevGaps_[j].end + 1;
        continue;
      }
      uint32_t stop = end;
      if (j < prevGaps_.size() && tsnLessEq(prevGaps_[j].start, end)) stop = prevGaps_[j].start - 1;
      for (; tsnLessEq(t, stop); ++t) {
        Chunk& c = at(t);
        if (c.state != State::Acked) deliver(c, now);
      }
    }
  }
  prevGaps_.assign(gaps.begin(), gaps.end());
}

// A chunk sent before the timeout, and not since, was delivered: the path
// only held the data back (a delay spike), it did not lose it. What the
// timeout declared lost and has not been resent goes back into flight
// (RACK still finds any of it that is really lost) and the window is
// restored, so the originals are not all sent a second time at one
// packet per round trip.
void PathControl::undoTimeout() {
  timeoutSpurious_ = false;
  recovering_ = false;
  for (uint32_t t = cum_ + 1; tsnLessEq(t, highest_); ++t) {
    Chunk& c = at(t);
    if (c.state != State::Lost || c.seq > timeoutSeq_) continue;
    c.state = State::InFlight;
    inFlight_ += c.bytes;
    --lostPending_;
  }
  scanTsn_ = cum_ + 1;
  // A retransmission acknowledged since may have been acknowledged by its
  // original: RACK starts again from the next chunk delivered.
  rackSeq_ = 0;
  rackRtt_ = Duration(0);
  model_.onRecovered();
}

void PathControl::spuriousLoss() {
  ++counts_.spurious;
  widenReorderWindow();
}

void PathControl::widenReorderWindow() {
  reorderSteps_ = std::min(reorderSteps_ + 1, s_.maxReorderSteps);
  quietEpisodes_ = 0;
}

// A chunk's record outlives its acknowledgement until the scoreboard's
// slot is taken by a TSN a ring's length above it.
void PathControl::onDuplicates(std::span<const uint32_t> tsns, Time now) {
  for (const uint32_t t : tsns) {
    if (tsnLess(highest_, t) || highest_ - t >= ring_.size() || at(t).sends < 2) continue;
    ++counts_.spurious;
    if (srtt_ == Duration(0) || now - duplicateWidened_ >= srtt_) {
      duplicateWidened_ = now;
      widenReorderWindow();
    }
  }
}

void PathControl::markLost(uint32_t tsn, Chunk& c, std::vector<uint32_t>& lost) {
  if (lostPending_ == 0 && ++quietEpisodes_ >= s_.quietEpisodes) {
    reorderSteps_ = 1;
    quietEpisodes_ = 0;
  }
  c.state = State::Lost;
  inFlight_ -= c.bytes;
  ++lostPending_;
  ++counts_.lost;
  // A chunk sent before the last timeout and found lost only now was put
  // back by undoTimeout(): the silence that fired the timeout lost it, and
  // a path that went silent is not a congested one.
  if (c.seq > timeoutSeq_) rs_.lost += c.bytes;
  lost.push_back(tsn);
}

Duration PathControl::rackMinRtt() const {
  const Duration m = model_.minRtt();
  if (rs_.minRtt > Duration(0) && (m == Duration(0) || rs_.minRtt < m)) return rs_.minRtt;
  return m;
}

Duration PathControl::reorderWindow() const {
  const Duration w = rackMinRtt() / 4 * reorderSteps_;
  return srtt_ > Duration(0) ? std::min(w, srtt_) : w;
}

// RACK (RFC 8985): a chunk is lost once a chunk sent after it has been
// delivered and the RTT of that one plus the reordering window has passed
// since it left. Both lists are in order of leaving, so each scan stops at
// the first chunk not yet due and arms the timer for it. Only TSNs up to
// the highest the last SACK reported are judged: a receiver may list only
// its lowest gap blocks, and what lies above them may have arrived.
void PathControl::detectLosses(Time now, std::vector<uint32_t>& lost) {
  reorderAt_ = Time::max();
  if (rackSeq_ == 0) return;
  const Duration wait = rackRtt_ + reorderWindow();
  if (tsnLessEq(scanTsn_, cum_)) scanTsn_ = cum_ + 1;
  for (; tsnLessEq(scanTsn_, highest_) && tsnLessEq(scanTsn_, reportedHigh_); ++scanTsn_) {
    Chunk& c = at(scanTsn_);
    if (c.state != State::InFlight || c.sends > 1) continue;
    if (c.seq > rackSeq_) break;
    const Time due = c.sent + wait;
    if (due > now) {
      reorderAt_ = due;
      break;
    }
    markLost(scanTsn_, c, lost);
  }
  for (; resentHead_ < resent_.size(); ++resentHead_) {
    const Resend& r = resent_[resentHead_];
    if (!tsnLess(cum_, r.tsn)) continue;
    Chunk& c = at(r.tsn);
    if (c.state != State::InFlight || c.seq != r.seq) continue;
    if (c.seq > rackSeq_ || tsnLess(reportedHigh_, r.tsn)) break;
    const Time due = c.sent + wait;
    if (due > now) {
      reorderAt_ = std::min(reorderAt_, due);
      break;
    }
    markLost(r.tsn, c, lost);
  }
  if (resentHead_ == resent_.size()) {
    resent_.clear();
    resentHead_ = 0;
  } else if (resentHead_ > 64 && resentHead_ * 2 > resent_.size()) {
    resent_.erase(resent_.begin(), resent_.begin() + ptrdiff_t(resentHead_));
    resentHead_ = 0;
  }
}

void PathControl::rttSample(Duration rtt) {
  if (srtt_ == Duration(0)) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    const Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  // Never less than a SACK the receiver holds back for a lone packet
  // takes to come.
  const Duration rto = std::max(srtt_ + std::max<Duration>(s_.timerGranularity, 4 * rttvar_),
                                srtt_ + Duration(s_.maxAckDelay));
  rto_ = std::clamp(rto, Duration(s_.minRto), Duration(s_.maxRto));
}

void PathControl::onRttSample(Duration rtt, Time now) {
  rttSample(rtt);
  model_.onRttSample(rtt, now, inFlight_ == 0);
}

// A lone packet may wait for the receiver's delayed SACK, unless the
// receiver holds a gap: then it acknowledges every packet at once.
Duration PathControl::probeTimeout() const {
  if (srtt_ == Duration(0)) return rto_;
  Duration pto = 2 * srtt_;
  if (inFlight_ <= model_.mtu() && prevGaps_.empty()) pto += s_.maxAckDelay;
  return pto;
}

// The tail-loss probe replaces the retransmission timer while nothing else
// can find a loss: data in flight, none waiting to be resent, no
// reordering timer, no probe unanswered, and the peer's window open.
void PathControl::armProbe(Time now) {
  if (inFlight_ == 0 || lostPending_ > 0 || reorderAt_ != Time::max() || probing_ || windowProbe_) {
    probeAt_ = Time::max();
    return;
  }
  probeAt_ = now + probeTimeout();
}

Time PathControl::nextTimeout() const { return std::min({reorderAt_, probeAt_, rtoAt_}); }

PathControl::Timeout PathControl::onTimeout(Time now, std::vector<uint32_t>& lost) {
  rs_ = RateSample{};
  if (reorderAt_ <= now) {
    detectLosses(now, lost);
    model_.onLoss(rs_.lost);
    armProbe(now);
    return Timeout::None;
  }
  if (probeAt_ <= now && probeAt_ < rtoAt_) {
    probeAt_ = Time::max();
    probing_ = probeOwed_ = true;
    rtoAt_ = now + rto_;
    ++counts_.probes;
    return Timeout::Probe;
  }
  if (rtoAt_ > now) return Timeout::None;

  // Everything outstanding is lost, in TSN order; cumulativeAck()+1 too if
  // it was gap-acked (the receiver reneged: nothing else would resend it).
  for (uint32_t t = cum_ + 1; tsnLessEq(t, highest_); ++t) {
    Chunk& c = at(t);
    if (c.state == State::InFlight) {
      markLost(t, c, lost);
    } else if (c.state == State::Lost) {
      lost.push_back(t);
    } else if (t == cum_ + 1) {
      c.state = State::InFlight;
      inFlight_ += c.bytes;
      markLost(t, c, lost);
    }
  }
  scanTsn_ = highest_ + 1;
  resent_.clear();
  resentHead_ = 0;
  // Not reported as losses of a round: the collapse is the response, and
  // a path that went silent (a blackout) is not a congested one.
  model_.onRetransmitTimeout();
  ++counts_.timeouts;
  recovering_ = true;
  recoveryEnd_ = highest_;
  timeoutSeq_ = seq_;
  // Only a timeout after silence can be a delay spike: SACKs that kept
  // coming without advancing the cumulative ack mean a retransmission was
  // lost, and the chunks they did not cover may be unreported, not held.
  timeoutSilent_ = now - lastSack_ >= rto_;
  rto_ = std::min(2 * rto_, Duration(s_.maxRto));
  rtoAt_ = now + rto_;
  probeAt_ = reorderAt_ = Time::max();
  probing_ = probeOwed_ = false;
  return Timeout::Retransmit;
}

uint32_t PathControl::cumulativeAck() const { return cum_; }

uint32_t PathControl::probeTsn() const {
  for (uint32_t t = highest_; tsnLess(cum_, t); --t) {
    if (at(t).state == State::InFlight) return t;
  }
  return highest_;
}
size_t PathControl::inFlight() const { return inFlight_; }
size_t PathControl::window() const { return model_.window(); }
uint64_t PathControl::pacingRate() const { return model_.pacingRate(); }
Duration PathControl::smoothedRtt() const { return srtt_; }
Duration PathControl::minRtt() const { return model_.minRtt(); }
Duration PathControl::rto() const { return rto_; }

bool PathControl::isLost(uint32_t tsn) const {
  return tsnLess(cum_, tsn) && tsnLessEq(tsn, highest_) && at(tsn).state == State::Lost;
}

}  // namespace rtc::sctp
