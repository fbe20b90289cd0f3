/*
 * Estimates the delivery rate and the smallest round-trip time of an SCTP path by reading the
 * chunks that go out and the acknowledgements that come back. An outgoing DATA chunk is noted in a
 * ring indexed by TSN, with a snapshot of the delivery counters at that moment. A SACK turns the
 * newest chunk it covers into a round-trip time and a rate, and the rate goes into two time
 * windows that deliveryRate() reads.
 */
#include "impl/path_estimate.h"

#include "impl/sctp_chunks.h"

#include <algorithm>

namespace rtc {
namespace {

using sctp::forEachChunk;
using sctp::kData;
using sctp::kIData;
using sctp::kNrSack;
using sctp::kSack;

constexpr size_t kDataHeader = 16, kIDataHeader = 20, kSackHeader = 16;

// Serial-number order (RFC 1982) for TSNs.
int32_t tsnDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }

}  // namespace

int64_t PathEstimate::micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void PathEstimate::sent(std::span<const std::byte> packet, Clock::time_point now) {
  const int64_t us = micros(now);
  forEachChunk(packet, [&](uint8_t type, std::span<const std::byte> chunk) {
    if (type == kData && chunk.size() >= kDataHeader)
      sentData(read32(chunk.data() + 4), uint32_t(chunk.size() - kDataHeader), us);
    else if (type == kIData && chunk.size() >= kIDataHeader)
      sentData(read32(chunk.data() + 4), uint32_t(chunk.size() - kIDataHeader), us);
  });
}

void PathEstimate::received(std::span<const std::byte> packet, Clock::time_point now) {
  if (!chunks_) return;  // nothing of ours to acknowledge
  const int64_t us = micros(now);
  forEachChunk(packet, [&](uint8_t type, std::span<const std::byte> chunk) {
    if (type == kSack && chunk.size() >= kSackHeader) {
      // The gap count is the peer's claim, so it is cut to the bytes present: a 24-byte chunk
      // claiming 5 gaps has 8 bytes left and yields 2 blocks.
      const size_t gaps = read16(chunk.data() + 12);
      acknowledged(read32(chunk.data() + 4),
                   chunk.subspan(kSackHeader, std::min(gaps * 4, chunk.size() - kSackHeader)), us);
    } else if (type == kNrSack && chunk.size() >= kSackHeader) {
      acknowledged(read32(chunk.data() + 4), {}, us);
    }
  });
}

void PathEstimate::sentData(uint32_t tsn, uint32_t bytes, int64_t nowUs) {
  if (!chunks_) {
    chunks_.reset(static_cast<Chunk*>(std::calloc(kSlots, sizeof(Chunk))));
    if (!chunks_) return;
    // One below the first TSN, so that this chunk passes the check for acknowledged TSNs.
    cumTsn_ = highAcked_ = tsn - 1;
    deliveredUs_ = firstSentUs_ = nowUs;
  }
  if (tsnDiff(tsn, cumTsn_) <= 0) return;  // a late resend of what is acknowledged
  Chunk& c = chunks_[tsn % kSlots];
  // The slot keeps the times of the first sending. The mark later rules out a round-trip sample,
  // since the acknowledgement could belong to either copy.
  if (c.valid && c.tsn == tsn) {
    c.resent = true;
    ++resent_;
    return;
  }
  c = Chunk{tsn, uint16_t(bytes), true, false, false, nowUs, delivered_, deliveredUs_, firstSentUs_};
}

void PathEstimate::acknowledged(uint32_t cumTsn, std::span<const std::byte> gaps, int64_t nowUs) {
  const int32_t advance = tsnDiff(cumTsn, cumTsn_);
  if (advance < 0) return;
  if (advance > 0) cumAdvancedUs_ = nowUs;
  if (size_t(advance) > kSlots) {  // beyond what we track: start again from here
    cumTsn_ = highAcked_ = cumTsn;
    return;
  }
  const Chunk* newest = nullptr;
  auto deliver = [&](uint32_t tsn) {
    Chunk& c = chunks_[tsn % kSlots];
    // The TSN comparison rejects a slot that another chunk has reused. The counted flag keeps a
    // chunk named in a gap block from adding its bytes again when the cumulative TSN passes it.
    if (!c.valid || c.tsn != tsn || c.counted) return;
    c.counted = true;
    delivered_ += c.bytes;
    if (!newest || tsnDiff(tsn, newest->tsn) > 0) newest = &c;
  };
  for (uint32_t tsn = cumTsn_ + 1; tsnDiff(tsn, cumTsn) <= 0; ++tsn) {
    deliver(tsn);
    // Frees the slot but leaves its times readable, because newest may point at it.
    chunks_[tsn % kSlots].valid = false;
  }
  cumTsn_ = cumTsn;
  if (tsnDiff(highAcked_, cumTsn) < 0) highAcked_ = cumTsn;
  // Gap blocks are walked only above the highest TSN acknowledged before:
  // every SACK repeats them all, and a hole filled lower down counts when
  // the cumulative acknowledgement passes it.
  for (size_t i = 0; i + 4 <= gaps.size(); i += 4) {
    const uint32_t start = cumTsn + read16(gaps.data() + i);
    const uint32_t end = cumTsn + read16(gaps.data() + i + 2);
    if (tsnDiff(end, start) < 0 || size_t(tsnDiff(end, cumTsn)) > kSlots) continue;
    // With cumTsn 100, highAcked_ 104 and a block of 3 to 7, the walk covers 105 to 107.
    uint32_t tsn = tsnDiff(start, highAcked_) > 0 ? start : highAcked_ + 1;
    for (; tsnDiff(tsn, end) <= 0; ++tsn) deliver(tsn);
    if (tsnDiff(end, highAcked_) > 0) highAcked_ = end;
  }
  if (!newest) return;
  deliveredUs_ = nowUs;
  firstSentUs_ = newest->sentUs;
  if (newest->resent) return;
  const int64_t rtt = nowUs - newest->sentUs;
  if (rtt > 0 && (minRttUs_ == 0 || rtt < minRttUs_)) minRttUs_ = rtt;
  // The longer of the two intervals, so that acknowledgements arriving
  // bunched (or sends that were) do not show a rate the path never had.
  const int64_t interval =
      std::max(nowUs - newest->deliveredUs, newest->sentUs - newest->firstSentUs);
  if (interval <= 0) return;
  // For example, 125,000 bytes over 50,000 microseconds give 2,500,000 bytes per second.
  sample((delivered_ - newest->delivered) * 1'000'000 / uint64_t(interval), nowUs);
}

void PathEstimate::sample(uint64_t rate, int64_t nowUs) {
  const int64_t window = std::chrono::duration_cast<std::chrono::microseconds>(kRateWindow).count();
  // After two windows without a sample both maxima are stale, so neither is carried over.
  if (nowUs - windowStartUs_ >= 2 * window) {
    ratePrev_ = rateNow_ = 0;
    windowStartUs_ = nowUs;
  } else if (nowUs - windowStartUs_ >= window) {
    ratePrev_ = rateNow_;
    rateNow_ = 0;
    windowStartUs_ = nowUs;
  }
  rateNow_ = std::max(rateNow_, rate);
}

uint64_t PathEstimate::deliveryRate(Clock::time_point now) const {
  const int64_t window = std::chrono::duration_cast<std::chrono::microseconds>(kRateWindow).count();
  const int64_t age = micros(now) - windowStartUs_;
  if (age >= 2 * window) return 0;
  // No sample has rotated the windows yet, so rateNow_ already plays the part of the previous
  // window.
  if (age >= window) return rateNow_;
  return std::max(rateNow_, ratePrev_);
}

}  // namespace rtc
