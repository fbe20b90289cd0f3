// Reassembly: chunks are taken in TSN order. The chunk after the cumulative
// TSN goes straight into the message being assembled (or, whole by itself,
// straight to the callback); a chunk further ahead is copied into the store
// and taken when the hole below it fills, unless it completes a message that
// may be delivered at once (unordered, or the next SSN of its stream).
//
// The memory rule, and why it cannot deadlock:
//   - a chunk above the hole is stored only while held + its size <= the
//     window now (room_, never above Settings::window), so the store never
//     holds more than Settings::window;
//   - the chunk that advances the cumulative TSN is taken while held + its
//     size <= window + maxMessage. It either leaves at once (a message
//     delivered) or joins the one message being assembled, which is at most
//     maxMessage (longer is a Violation). With the store <= window, that
//     chunk is never refused by a peer that keeps to the protocol, however
//     full the window is of later chunks: the hole always fills, and filling
//     it frees what waited behind it.
// So held <= window + maxMessage at all times; a_rwnd tells the peer 0 when
// held is at or past the window.
//
// A message longer than maxMessage is a Violation, not dropped: the peer was
// told the limit (max-message-size), and dropping a message that its sender
// sees acknowledged would lose data of a reliable channel without a word,
// while holding it would take unbounded memory.
#include "sctp/reassembly.h"

#include <algorithm>
#include <iterator>

namespace rtc::sctp {

namespace {

// Each stored chunk costs a map node and an allocation besides its payload,
// so the TSNs tracked are bounded by the window as well: a peer sending tiny
// chunks cannot make the bookkeeping outgrow the payload bound by much.
constexpr size_t kBytesPerTrackedTsn = 256;
constexpr size_t kMinSpan = 1024;
constexpr size_t kMaxSpan = 65535;  // gap block offsets are 16 bits

bool ssnBefore(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)) < 0; }
uint32_t key(uint16_t stream, uint16_t ssn) { return uint32_t(stream) << 16 | ssn; }

// Whether `b` may be the chunk right after `a`: a message's fragments are
// consecutive TSNs of one stream, ordered or not, and (ordered) one SSN.
// The PPID may differ between fragments: the first one's counts.
template <class A, class B>
bool follows(const A& a, const B& b) {
  if (a.ending != b.beginning) return false;
  if (a.ending) return true;
  return a.stream == b.stream && a.unordered == b.unordered && (a.unordered || a.ssn == b.ssn);
}

}  // namespace

Reassembly::Reassembly(const Settings& settings, uint32_t peerInitialTsn)
    : settings_(settings),
      room_(settings.window),
      span_(std::clamp(settings.window / kBytesPerTrackedTsn, kMinSpan, kMaxSpan)),
      cum_((uint64_t(1) << 32) + uint32_t(peerInitialTsn - 1)) {
  assembly_.reserve(std::min<size_t>(settings.maxMessage, 65536));
}

Reassembly::Verdict Reassembly::onData(const DataChunk& chunk, const Deliver& deliver) {
  if (chunk.payload.empty()) return Verdict::Violation;
  const uint64_t tsn = unwrap(chunk.tsn);
  if (tsn <= cum_ || (tsn > cum_ + 1 && received(tsn))) {
    noteDuplicate(chunk.tsn);
    return Verdict::Duplicate;
  }
  if (tsn - cum_ > span_) return Verdict::Refused;
  const size_t size = chunk.payload.size();
  if (size > settings_.maxMessage) return Verdict::Violation;
  Piece p;
  p.stream = chunk.stream;
  p.ssn = chunk.ssn;
  p.ppid = chunk.ppid;
  p.unordered = chunk.unordered;
  p.beginning = chunk.beginning;
  p.ending = chunk.ending;
  p.payload = chunk.payload;

  if (tsn == cum_ + 1) {
    if (held_ + size > settings_.window + settings_.maxMessage) return Verdict::Refused;
    cum_ = tsn;
    bool ok = take(p, deliver);
    if (ok && !runs_.empty() && runs_.begin()->first == cum_ + 1) ok = advance(deliver);
    return ok ? Verdict::Accepted : Verdict::Violation;
  }

  if (held_ + size > room_) return Verdict::Refused;
  auto next = store_.upper_bound(tsn);
  if (next != store_.end() && next->first == tsn + 1 && !follows(p, next->second)) return Verdict::Violation;
  if (next != store_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + 1 == tsn && !follows(prev->second, p)) return Verdict::Violation;
  }
  markReceived(tsn);
  // Whole by itself and deliverable now: straight from the packet.
  if (p.beginning && p.ending && (p.unordered || p.ssn == expected(p.stream))) {
    return deliverWhole(p, p.payload, deliver) ? Verdict::Accepted : Verdict::Violation;
  }
  Stored s;
  static_cast<Fields&>(s) = p;
  s.payload.assign(p.payload.begin(), p.payload.end());
  auto at = store_.emplace_hint(next, tsn, std::move(s));
  held_ += size;
  return tryEarly(at, deliver) ? Verdict::Accepted : Verdict::Violation;
}

// Takes the chunk at cum_ (already advanced to it).
bool Reassembly::take(const Piece& p, const Deliver& deliver) {
  if (!open_) {
    if (!p.beginning) {
      if (!discarding_) return false;
      if (p.ending) discarding_ = false;
      return true;
    }
    discarding_ = false;
    if (!p.unordered && p.ssn != expected(p.stream)) return false;
    if (p.ending) return deliverWhole(p, p.payload, deliver);
    open_ = true;
    openFields_ = p;
    assembly_.assign(p.payload.begin(), p.payload.end());
    held_ += p.payload.size();
    return true;
  }
  if (!follows(openFields_, p)) return false;
  if (assembly_.size() + p.payload.size() > settings_.maxMessage) return false;
  assembly_.insert(assembly_.end(), p.payload.begin(), p.payload.end());
  held_ += p.payload.size();
  if (!p.ending) return true;
  open_ = false;
  const bool ok = deliverWhole(openFields_, assembly_, deliver);
  held_ -= assembly_.size();
  assembly_.clear();
  return ok;
}

// Folds the run at cum_ + 1 into cum_, taking its stored chunks in order.
// The TSNs of the run that are not stored were delivered early as whole
// messages, so no message may be open across them.
bool Reassembly::advance(const Deliver& deliver) {
  while (!runs_.empty() && runs_.begin()->first == cum_ + 1) {
    const uint64_t last = runs_.begin()->second;
    runs_.erase(runs_.begin());
    while (!store_.empty() && store_.begin()->first <= last) {
      auto it = store_.begin();
      if (it->first != cum_ + 1 && open_) return false;
      cum_ = it->first;
      Stored s = std::move(it->second);
      erase(it);  // counts the moved-from (empty) payload
      held_ -= s.payload.size();
      Piece p;
      static_cast<Fields&>(p) = s;
      p.payload = s.payload;
      if (!take(p, deliver)) return false;
    }
    if (cum_ != last && open_) return false;
    cum_ = last;
  }
  return true;
}

bool Reassembly::deliverWhole(const Fields& f, std::span<const std::byte> bytes, const Deliver& deliver) {
  if (f.unordered) {
    deliver(f.stream, f.ppid, bytes);
    return true;
  }
  uint16_t& next = expected(f.stream);
  if (f.ssn != next) return false;
  ++next;
  deliver(f.stream, f.ppid, bytes);
  deliverWaiting(f.stream, deliver);
  return true;
}

// Delivers the stored whole messages that are now next on `stream`.
void Reassembly::deliverWaiting(uint16_t stream, const Deliver& deliver) {
  while (!whole_.empty()) {
    auto w = whole_.find(key(stream, expected(stream)));
    if (w == whole_.end()) return;
    auto first = store_.find(w->second);
    whole_.erase(w);
    auto last = first;
    while (!last->second.ending) ++last;
    ++expected(stream);
    deliverRun(first, last, deliver);
  }
}

// `at` was just stored (its neighbours checked by follows()). If it makes a
// message whole, delivers it when it may go now, else indexes it in whole_.
// False when the whole message is longer than maxMessage.
bool Reassembly::tryEarly(StoreIt at, const Deliver& deliver) {
  size_t bytes = at->second.payload.size();
  auto last = at;
  while (!last->second.ending) {
    auto n = std::next(last);
    if (n == store_.end() || n->first != last->first + 1) return true;
    last = n;
    bytes += last->second.payload.size();
  }
  auto first = at;
  while (!first->second.beginning) {
    if (first == store_.begin()) return true;
    auto p = std::prev(first);
    if (p->first + 1 != first->first) return true;
    first = p;
    bytes += first->second.payload.size();
  }
  if (bytes > settings_.maxMessage) return false;
  const Fields f = first->second;
  if (f.unordered) {
    deliverRun(first, last, deliver);
    return true;
  }
  uint16_t& next = expected(f.stream);
  if (f.ssn != next) {
    // A second message of the same key (an SSN that wrapped within the
    // span) stays unindexed: it is delivered when taken in TSN order.
    whole_.emplace(key(f.stream, f.ssn), first->first);
    return true;
  }
  ++next;
  deliverRun(first, last, deliver);
  deliverWaiting(f.stream, deliver);
  return true;
}

// Delivers the whole message stored from `first` to `last` and forgets it
// (its TSNs stay received).
void Reassembly::deliverRun(StoreIt first, StoreIt last, const Deliver& deliver) {
  const Fields f = first->second;
  if (first == last) {
    deliver(f.stream, f.ppid, first->second.payload);
    erase(first);
    return;
  }
  scratch_.clear();
  for (auto it = first;; ++it) {
    scratch_.insert(scratch_.end(), it->second.payload.begin(), it->second.payload.end());
    if (it == last) break;
  }
  const auto end = std::next(last);
  for (auto it = first; it != end;) erase(it++);
  deliver(f.stream, f.ppid, scratch_);
}

void Reassembly::erase(StoreIt it) {
  held_ -= it->second.payload.size();
  if (it->second.beginning && !it->second.unordered) {
    auto w = whole_.find(key(it->second.stream, it->second.ssn));
    if (w != whole_.end() && w->second == it->first) whole_.erase(w);
  }
  store_.erase(it);
}

void Reassembly::dropOpen() {
  held_ -= assembly_.size();
  assembly_.clear();
  open_ = false;
}

void Reassembly::onForwardTsn(uint32_t newCumulative, std::span<const StreamSkip> skipped,
                              const Deliver& deliver) {
  const uint64_t to = unwrap(newCumulative);
  if (to <= cum_) return;
  // The open message lacks cum_ + 1 (else it would be in cum_), given up now.
  dropOpen();
  discarding_ = true;
  // The skips first: each stream's next SSN moves past its skipped one; the
  // SSN it had before is kept for the messages released below.
  struct Released {
    uint16_t stream, from, to;  // SSNs from .. to may go, in TSN order
  };
  std::vector<Released> released;
  for (const StreamSkip& s : skipped) {
    uint16_t& next = expected(s.stream);
    if (ssnBefore(s.ssn, next)) continue;
    released.push_back({s.stream, next, s.ssn});
    next = uint16_t(s.ssn + 1);
  }
  auto isReleased = [&](const Fields& f) {
    for (const Released& r : released)
      if (r.stream == f.stream && !ssnBefore(f.ssn, r.from) && !ssnBefore(r.to, f.ssn)) return true;
    return false;
  };
  // Among the given-up TSNs, whole messages are still delivered: unordered
  // ones, ordered ones up to their stream's skipped SSN, and those next on
  // their stream. Fragments of messages that are not whole are dropped.
  while (!store_.empty() && store_.begin()->first <= to) {
    auto first = store_.begin();
    auto last = first;
    bool whole = first->second.beginning;
    while (whole && !last->second.ending) {
      auto n = std::next(last);
      if (n == store_.end() || n->first != last->first + 1) whole = false;
      else last = n;
    }
    if (!whole) {
      erase(first);
      continue;
    }
    const Fields f = first->second;
    bool go = f.unordered || isReleased(f);
    if (!go && f.ssn == expected(f.stream)) {
      ++expected(f.stream);
      go = true;
    }
    if (go) {
      deliverRun(first, last, deliver);
    } else {
      const auto end = std::next(last);
      for (auto it = first; it != end;) erase(it++);
    }
  }
  while (!runs_.empty() && runs_.begin()->first <= to) {
    auto r = runs_.begin();
    const uint64_t last = r->second;
    runs_.erase(r);
    if (last > to) {
      runs_.emplace(to + 1, last);
      break;
    }
  }
  cum_ = to;
  if (!advance(deliver)) violated_ = true;
  for (const StreamSkip& s : skipped) deliverWaiting(s.stream, deliver);
}

bool Reassembly::resetStreams(std::span<const uint16_t> streams, uint32_t lastTsn) {
  if (unwrap(lastTsn) > cum_) return false;
  for (uint16_t stream : streams) {
    expected(stream) = 0;
    if (open_ && openFields_.stream == stream) {
      dropOpen();
      discarding_ = true;
    }
  }
  return true;
}

bool Reassembly::received(uint64_t tsn) const {
  if (tsn <= cum_) return true;
  auto it = runs_.upper_bound(tsn);
  if (it == runs_.begin()) return false;
  return tsn <= std::prev(it)->second;
}

void Reassembly::markReceived(uint64_t tsn) {
  auto next = runs_.upper_bound(tsn);
  const bool joinNext = next != runs_.end() && next->first == tsn + 1;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (prev->second + 1 == tsn) {
      prev->second = joinNext ? next->second : tsn;
      if (joinNext) runs_.erase(next);
      return;
    }
  }
  if (joinNext) {
    const uint64_t last = next->second;
    next = runs_.erase(next);
    runs_.emplace_hint(next, tsn, last);
  } else {
    runs_.emplace_hint(next, tsn, tsn);
  }
}

void Reassembly::noteDuplicate(uint32_t tsn) {
  if (duplicates_.size() >= settings_.maxDuplicates) return;
  if (std::find(duplicates_.begin(), duplicates_.end(), tsn) != duplicates_.end()) return;
  duplicates_.push_back(tsn);
}

uint16_t& Reassembly::expected(uint16_t stream) {
  if (stream >= expected_.size()) expected_.resize(size_t(stream) + 1, 0);
  return expected_[stream];
}

uint32_t Reassembly::cumulativeTsn() const { return uint32_t(cum_); }

void Reassembly::gaps(std::vector<Gap>& out) const {
  out.clear();
  for (const auto& [first, last] : runs_) {
    if (out.size() >= settings_.maxGapBlocks) break;
    out.push_back({uint16_t(first - cum_), uint16_t(last - cum_)});
  }
}

void Reassembly::takeDuplicates(std::vector<uint32_t>& out) {
  out.clear();
  out.swap(duplicates_);
}

uint32_t Reassembly::receiveWindow() const {
  if (held_ >= room_) return 0;
  return uint32_t(std::min<size_t>(room_ - held_, UINT32_MAX));
}

size_t Reassembly::held() const { return held_; }

}  // namespace rtc::sctp
