#include "sctp/outbound.h"

#include <algorithm>

#include "impl/big_endian.h"

namespace rtc::sctp {

namespace {
// The share grows by at least this beyond what is asked, and gives back only
// what exceeds the buffer by two of it, so it is not asked per message.
constexpr size_t kShareGrain = 128 * 1024;
}  // namespace

Outbound::Outbound(const Settings& settings, const PathSettings& path, uint32_t initialTsn,
                   std::shared_ptr<Budget> budget)
    : settings_(settings),
      mtu_(settings.mtu),
      path_(path, initialTsn),
      share_(std::move(budget)),
      nextTsn_(initialTsn),
      firstTsn_(initialTsn) {}

void Outbound::setMtu(size_t mtu) {
  mtu_ = mtu;
  path_.setMtu(mtu);
}

void Outbound::setPeer(uint32_t window, uint16_t streams) {
  peerWindow_ = announcedWindow_ = window;
  peerStreams_ = streams;
  nextSsn_.assign(streams, 0);
}

size_t Outbound::limit() const {
  return std::clamp(2 * path_.window(), settings_.minBuffer, settings_.maxBuffer);
}

size_t Outbound::room(size_t more) {
  const size_t bound = limit();
  const size_t need = std::min(bound, buffered_ + more);
  if (need > share_.held() || share_.pressed())
    share_.resize(std::max(buffered_, std::min(bound, need + kShareGrain)), buffered_);
  const size_t cap = std::min(bound, share_.held());
  return cap > buffered_ ? cap - buffered_ : 0;
}

void Outbound::shrinkShare() {
  if (share_.held() > buffered_ + 2 * kShareGrain || (share_.pressed() && share_.held() > buffered_))
    share_.resize(buffered_ + kShareGrain, buffered_);
}

ptrdiff_t Outbound::accept(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last) {
  if (stream >= peerStreams_) return -1;
  const size_t take = std::min(room(data.size()), data.size());
  if (take < data.size()) refused_ = true;
  Message* m = nullptr;
  if (!pending_.empty() && !pending_.back()->complete && pending_.back()->stream == stream)
    m = pending_.back().get();
  if (take == 0 && !(m && last && data.empty())) return 0;
  if (!m) {
    if (data.empty()) return 0;  // an empty message travels as one byte (RFC 8831)
    pending_.push_back(std::make_unique<Message>());
    m = pending_.back().get();
    m->stream = stream;
    m->ppid = ppid;
  }
  m->bytes.insert(m->bytes.end(), data.begin(), data.begin() + ptrdiff_t(take));
  buffered_ += take;
  if (last && take == data.size()) m->complete = true;
  return ptrdiff_t(take);
}

bool Outbound::takeWritable() {
  const bool w = writable_;
  writable_ = false;
  return w;
}

Outbound::Message* Outbound::nextMessage() {
  for (auto& m : pending_) {
    if (m->started) return m.get();  // a half-cut message goes first, whatever follows
    if (!paused(m->stream)) return m.get();
  }
  return nullptr;
}

size_t Outbound::nextLength(const Message& m) const {
  const size_t left = m.bytes.size() - m.cut;
  if (left >= maxPayload()) return maxPayload();
  return m.complete ? left : 0;  // a part short of a chunk waits for the rest
}

bool Outbound::sendable() const {
  if (probe_ || (windowProbe_ && path_.windowProbing())) return true;
  for (uint32_t tsn : resend_)
    if (tsnLess(path_.cumulativeAck(), tsn))
      return path_.allowance() >= dataChunkSize(chunks_[tsn - firstTsn_].length);
  for (const auto& m : pending_) {
    if (!m->started && paused(m->stream)) continue;
    const size_t n = nextLength(*m);
    if (n == 0 || path_.allowance() < dataChunkSize(n)) return false;
    return peerTakes(n);
  }
  return false;
}

// A window too small for the chunk still takes one when nothing is in
// flight (the peer has some room); a closed one only the probe.
bool Outbound::peerTakes(size_t length) const {
  if (peerWindow_ >= length) return true;
  return path_.inFlight() == 0 && (peerWindow_ > 0 || windowProbe_);
}

void Outbound::watchWindow(Time now) {
  if (peerWindow_ > 0) {
    windowProbeInterval_ = Duration(0);
    windowProbeAt_ = Time::max();
    windowProbe_ = false;
    return;
  }
  if (path_.inFlight() > 0 || windowProbe_ || windowProbeAt_ != Time::max()) return;
  if (windowProbeInterval_ == Duration(0)) windowProbeInterval_ = path_.rto();
  windowProbeAt_ = now + windowProbeInterval_;
}

void Outbound::probed(Time now) {
  windowProbe_ = false;
  windowProbeInterval_ = std::min<Duration>(2 * windowProbeInterval_, settings_.maxProbeInterval);
  windowProbeAt_ = now + windowProbeInterval_;
}

void Outbound::append(std::vector<std::byte>& packet, uint32_t tsn, const Record& r) {
  DataChunk d;
  d.tsn = tsn;
  d.stream = r.message->stream;
  d.ssn = r.message->ssn;
  d.ppid = r.message->ppid;
  d.beginning = r.beginning;
  d.ending = r.ending;
  d.payload = std::span<const std::byte>(r.message->bytes).subspan(r.offset, r.length);
  appendData(packet, d);
}

bool Outbound::nothingQueued() const {
  for (uint32_t tsn : resend_)
    if (tsnLess(path_.cumulativeAck(), tsn)) return false;
  return std::all_of(pending_.begin(), pending_.end(), [](const auto& m) { return m->cut == m->bytes.size(); });
}

size_t Outbound::fill(std::vector<std::byte>& packet, Time now) {
  size_t count = 0;
  const bool probe = probe_;
  probe_ = false;
  const bool lone = path_.inFlight() == 0;
  size_t last = 0;  // where the last chunk appended starts
  bool lastEnds = false;
  // RFC 7053: the peer should not hold back its SACK for a second packet
  // that will not come, nor for a probe, which is sent to hear from it.
  bool asks = probe;
  auto done = [&] {
    if (count > 0 && (asks || (nothingQueued() && (lone || lastEnds))))
      packet[last + 1] |= std::byte(kImmediate);
    return count;
  };
  // A chunk cut for a larger packet than the path takes now fits only a
  // packet of its own.
  auto fits = [&](size_t bytes) {
    return packet.size() + bytes <= mtu_ || packet.size() == kCommonHeader;
  };
  // Within the window, or the one packet a probe may add past it.
  auto allowed = [&](size_t bytes) { return path_.allowance() >= bytes || (probe && count == 0); };
  while (!resend_.empty()) {
    const uint32_t tsn = resend_.front();
    if (!tsnLess(path_.cumulativeAck(), tsn)) {  // acknowledged meanwhile
      resend_.pop_front();
      continue;
    }
    Record& r = chunks_[tsn - firstTsn_];
    const size_t bytes = dataChunkSize(r.length);
    if (!fits(bytes) || !allowed(bytes)) return done();
    last = packet.size();
    lastEnds = r.ending;
    append(packet, tsn, r);
    path_.onSent(tsn, bytes, now);
    r.queued = false;
    resend_.pop_front();
    resent_ += r.length;
    ++count;
  }
  // A probe of either kind without new data: `tsn`, in flight, again.
  auto again = [&](uint32_t tsn, bool windowProbe) {
    const Record& r = chunks_[tsn - firstTsn_];
    const size_t bytes = dataChunkSize(r.length);
    if (!fits(bytes)) return false;
    last = packet.size();
    append(packet, tsn, r);
    if (windowProbe) {
      path_.onWindowProbe(tsn, bytes, now);
    } else {
      path_.onSent(tsn, bytes, now);
    }
    resent_ += r.length;
    ++count;
    return true;
  };
  if (windowProbe_ && path_.windowProbing()) {
    // The last probe was refused: it is the next one.
    if (count == 0 && again(path_.probeTsn(), true)) {
      probed(now);
      asks = true;
    }
    return done();
  }
  while (Message* m = nextMessage()) {
    const size_t length = nextLength(*m);
    if (length == 0) break;
    const size_t bytes = dataChunkSize(length);
    if (!fits(bytes) || !allowed(bytes)) break;
    if (count > 0 ? peerWindow_ < length : !peerTakes(length)) break;
    const bool windowProbe = peerWindow_ == 0;
    if (!m->started) {
      m->started = true;
      m->ssn = nextSsn_[m->stream]++;
    }
    Record r{m, uint32_t(m->cut), uint16_t(length), m->cut == 0, false};
    m->cut += length;
    r.ending = m->complete && m->cut == m->bytes.size();
    ++m->unacked;
    const uint32_t tsn = nextTsn_++;
    chunks_.push_back(r);
    last = packet.size();
    lastEnds = r.ending;
    append(packet, tsn, r);
    if (windowProbe) {
      path_.onWindowProbe(tsn, bytes, now);
      probed(now);
      asks = true;
    } else {
      path_.onSent(tsn, bytes, now);
    }
    peerWindow_ -= std::min<uint32_t>(peerWindow_, uint32_t(length));
    ++count;
    if (r.ending) {
      auto it = std::find_if(pending_.begin(), pending_.end(), [m](const auto& p) { return p.get() == m; });
      cut_.push_back(std::move(*it));
      pending_.erase(it);
    }
  }
  if (count == 0 && probe && !chunks_.empty()) {
    // Nothing new: the highest TSN still in flight that the peer has not
    // reported again.
    if (!again(path_.probeTsn(), false)) probe_ = true;  // in the next packet
  }
  if (count == 0 && !pending_.empty() && path_.allowance() > 0 && resend_.empty())
    path_.onApplicationLimited();
  return done();
}

void Outbound::release(uint32_t cumulative) {
  while (!chunks_.empty() && tsnLessEq(firstTsn_, cumulative)) {
    Message* m = chunks_.front().message;
    --m->unacked;
    chunks_.pop_front();
    ++firstTsn_;
  }
  while (!cut_.empty() && cut_.front()->unacked == 0) {
    buffered_ -= cut_.front()->bytes.size();
    cut_.pop_front();
  }
  shrinkShare();
  if (refused_ && room(settings_.writableRoom) >= settings_.writableRoom) {
    refused_ = false;
    writable_ = true;
  }
}

// Retransmissions leave lowest TSN first, whenever each was declared lost:
// a receiver short of buffer takes only the chunk that advances its
// cumulative TSN, and a chunk lost again must not wait behind later ones.
void Outbound::queueLost() {
  bool ordered = true;
  for (uint32_t tsn : lost_) {
    if (!tsnLess(path_.cumulativeAck(), tsn) || !tsnLess(tsn, nextTsn_)) continue;
    Record& r = chunks_[tsn - firstTsn_];
    if (r.queued) continue;
    r.queued = true;
    if (!resend_.empty() && !tsnLess(resend_.back(), tsn)) ordered = false;
    resend_.push_back(tsn);
  }
  lost_.clear();
  if (!ordered) std::sort(resend_.begin(), resend_.end(), tsnLess);
}

Outbound::SackVerdict Outbound::onSack(const Sack& sack, Time now) {
  const uint32_t cum = sack.cumulativeTsn;
  if (tsnLess(cum, path_.cumulativeAck())) return SackVerdict::Old;
  if (!tsnLess(cum, nextTsn_)) return SackVerdict::Violation;
  ranges_.clear();
  uint32_t previous = cum;
  bool ordered = true;
  for (size_t i = 0; i < sack.gapCount(); ++i) {
    const uint16_t s = sack.gapStart(i), e = sack.gapEnd(i);
    const uint32_t start = cum + s, end = cum + e;
    if (s == 0 || s > e) {
      ordered = false;
      continue;
    }
    if (!tsnLess(end, nextTsn_)) return SackVerdict::Violation;
    if (!tsnLess(previous, start)) ordered = false;
    previous = end;
    ranges_.push_back({start, end});
  }
  // Blocks out of order or overlapping are not used; the cumulative ack is.
  if (!ordered) ranges_.clear();
  duplicates_.clear();
  for (size_t i = 0; i + 4 <= sack.duplicates.size(); i += 4) duplicates_.push_back(read32(sack.duplicates.data() + i));
  path_.onDuplicates(duplicates_, now);
  path_.onSack(cum, ranges_, now, lost_);
  queueLost();
  release(cum);
  const size_t flight = path_.inFlight();
  announcedWindow_ = sack.window;
  peerWindow_ = sack.window > flight ? uint32_t(sack.window - flight) : 0;
  if (sack.window > 0 && path_.windowProbing()) {
    // The window opened, and the probe in flight was refused or is still
    // on its way: sent again now, it need not wait for the next probe.
    lost_.push_back(path_.probeTsn());
    queueLost();
  }
  watchWindow(now);
  return SackVerdict::Taken;
}

Outbound::SackVerdict Outbound::onCumulativeAck(uint32_t tsn, Time now) {
  if (tsnLess(tsn, path_.cumulativeAck())) return SackVerdict::Old;
  if (!tsnLess(tsn, nextTsn_)) return SackVerdict::Violation;
  if (tsn == path_.cumulativeAck()) return SackVerdict::Taken;
  path_.onSack(tsn, {}, now, lost_);
  queueLost();
  release(tsn);
  return SackVerdict::Taken;
}

void Outbound::onTimeout(Time now) {
  if (windowProbeAt_ <= now) {
    windowProbeAt_ = Time::max();
    windowProbe_ = true;
  }
  if (path_.nextTimeout() > now) return;
  switch (path_.onTimeout(now, lost_)) {
    case PathControl::Timeout::Probe:
      probe_ = true;
      break;
    case PathControl::Timeout::Retransmit:
    case PathControl::Timeout::None:
      break;
  }
  queueLost();
}

void Outbound::requestReset(uint16_t stream) {
  if (stream < peerStreams_) resetWanted_.insert(stream);
}

std::vector<uint16_t> Outbound::takeResettable() {
  std::vector<uint16_t> out;
  for (auto it = resetWanted_.begin(); it != resetWanted_.end();) {
    const uint16_t s = *it;
    const bool waiting = std::any_of(pending_.begin(), pending_.end(), [s](const auto& m) { return m->stream == s; });
    if (waiting || paused(s)) {
      ++it;
      continue;
    }
    out.push_back(s);
    paused_.insert(s);
    it = resetWanted_.erase(it);
  }
  return out;
}

void Outbound::reset(std::span<const uint16_t> streams) {
  for (uint16_t s : streams)
    if (s < nextSsn_.size()) nextSsn_[s] = 0;
  resume(streams);
}

void Outbound::resume(std::span<const uint16_t> streams) {
  for (uint16_t s : streams) paused_.erase(s);
}

}  // namespace rtc::sctp
