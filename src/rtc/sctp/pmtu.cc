#include "sctp/pmtu.h"

#include <algorithm>

namespace rtc::sctp {
namespace {

// SCTP packets are whole 4-byte words (chunks are padded to them).
size_t words(size_t bytes) { return bytes & ~size_t(3); }

}  // namespace

PmtuSearch::PmtuSearch(const Settings& settings) : s_(settings), mtu_(settings.base), max_(settings.base) {}

void PmtuSearch::start(size_t limit, Time now) {
  max_ = std::max(s_.base, words(std::min(limit, s_.max)));
  mtu_ = s_.base;
  raiseAt_ = Time::max();
  if (max_ <= s_.base) {
    state_ = State::Idle;
    probing_ = 0;
    outstanding_ = false;
    deadline_ = Time::max();
    return;
  }
  search(s_.base, max_ + 4, now);
}

size_t PmtuSearch::candidate() const {
  if (high_ > max_) return max_ > low_ ? max_ : 0;
  if (high_ - low_ <= s_.step) return 0;
  const size_t c = words(low_ + (high_ - low_) / 2);
  return c > low_ ? c : 0;
}

void PmtuSearch::search(size_t low, size_t high, Time now) {
  state_ = State::Searching;
  low_ = low;
  high_ = high;
  next(now);
}

void PmtuSearch::next(Time now) {
  probing_ = candidate();
  unanswered_ = 0;
  outstanding_ = false;
  deadline_ = Time::max();
  if (probing_ == 0) {
    state_ = State::Done;
    raiseAt_ = mtu_ < max_ ? now + s_.raiseInterval : Time::max();
  }
}

size_t PmtuSearch::probeDue() const {
  const bool probing = state_ == State::Searching || state_ == State::Confirming;
  return probing && !outstanding_ ? probing_ : 0;
}

void PmtuSearch::onProbeSent(Time now, Duration timeout) {
  if (probeDue() == 0) return;
  outstanding_ = true;
  deadline_ = now + std::max(timeout, s_.probeTimeout);
}

void PmtuSearch::onProbeAcked(size_t size, Time now) {
  // An answer that comes after its probe was given up still counts; one
  // for another size than the one probed now (a search interrupted by a
  // suspicion) does not.
  if (probing_ == 0 || size != probing_) return;
  if (state_ == State::Searching) {
    mtu_ = low_ = size;
    next(now);
  } else if (state_ == State::Confirming) {
    search(mtu_, high_, now);  // the suspicion was wrong: carry on
  }
}

void PmtuSearch::onRetransmitTimeout(Time) {
  if (mtu_ <= s_.base || state_ == State::Confirming) return;
  state_ = State::Confirming;
  probing_ = mtu_;
  unanswered_ = 0;
  outstanding_ = false;
  deadline_ = Time::max();
}

Time PmtuSearch::nextTimeout() const {
  Time t = outstanding_ ? deadline_ : Time::max();
  if (state_ == State::Done) t = std::min(t, raiseAt_);
  return t;
}

void PmtuSearch::onTimeout(Time now) {
  if (outstanding_ && deadline_ <= now) {
    outstanding_ = false;
    deadline_ = Time::max();
    if (++unanswered_ >= s_.maxProbes) failed(now);
  }
  if (state_ == State::Done && raiseAt_ <= now) {
    raiseAt_ = Time::max();
    search(mtu_, max_ + 4, now);
  }
}

void PmtuSearch::failed(Time now) {
  if (state_ == State::Searching) {
    high_ = probing_;
    next(now);
  } else if (state_ == State::Confirming) {
    // A black hole for the current size: back to what every path carries,
    // and search below the size that failed.
    const size_t bad = mtu_;
    mtu_ = s_.base;
    search(s_.base, bad, now);
  }
}

}  // namespace rtc::sctp
