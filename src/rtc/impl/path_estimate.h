// What the path can carry, measured from the SCTP packets themselves: the
// smallest round-trip time and the delivery rate, as a sender learns them
// from its DATA chunks and the peer's SACKs.
//
// usrsctp's own view lags: its smoothed RTT follows a queue growing at a
// bottleneck by several round trips, and its window only shrinks once the
// queue overflows. Every SACK here gives a sample at once, so the send
// buffer (which caps what is in flight) can stay near what the path
// delivers instead of what the window has grown to.
//
// The samples follow the usual delivery-rate method: each chunk remembers
// how much had been delivered when it left; when it is acknowledged, the
// bytes delivered since, over the time since, are a sample of the rate.
// Retransmitted chunks give no sample (their acknowledgement is ambiguous).
// A chunk counts as delivered when a SACK first covers it, cumulatively or
// in a gap block: counting only the cumulative acknowledgement would show,
// when a hole is filled, a window's worth at once and twice the rate.
//
// Not thread-safe; the owner locks.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace rtc {

class PathEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  // An SCTP packet as it leaves (common header first, before DTLS).
  void sent(std::span<const std::byte> packet, Clock::time_point now);
  // An SCTP packet from the peer, before usrsctp sees it.
  void received(std::span<const std::byte> packet, Clock::time_point now);

  // The smallest RTT sampled; zero before the first sample.
  std::chrono::microseconds minRtt() const { return std::chrono::microseconds(minRttUs_); }
  // Bytes per second: the largest sample of the last one to two
  // kRateWindow; zero before the first.
  uint64_t deliveryRate(Clock::time_point now) const;
  // Payload bytes cumulatively acknowledged so far.
  uint64_t delivered() const { return delivered_; }
  // DATA chunks sent again (after a loss or a timeout) so far.
  uint64_t resent() const { return resent_; }
  // When a SACK last moved the cumulative acknowledgement; the epoch
  // before the first.
  Clock::time_point cumulativeAdvanced() const {
    return Clock::time_point(std::chrono::microseconds(cumAdvancedUs_));
  }

  static constexpr auto kRateWindow = std::chrono::seconds(1);

 private:
  // All zeros is an empty slot (the slots come from calloc, so a short
  // association touches only the pages its chunks use).
  struct Chunk {
    uint32_t tsn;
    uint16_t bytes;
    bool valid;
    bool resent;
    bool counted;  // in delivered_ already (from a gap block)
    int64_t sentUs;
    // The connection's state when the chunk (first) left.
    uint64_t delivered;
    int64_t deliveredUs;
    int64_t firstSentUs;
  };
  struct Free {
    void operator()(Chunk* p) const { std::free(p); }
  };
  // Enough for the largest window (kSendBuffer over the chunk size) with
  // room to spare; a chunk whose slot was reused gives no sample.
  static constexpr size_t kSlots = 8192;

  void sentData(uint32_t tsn, uint32_t bytes, int64_t nowUs);
  void acknowledged(uint32_t cumTsn, std::span<const std::byte> gaps, int64_t nowUs);
  void sample(uint64_t rate, int64_t nowUs);
  static int64_t micros(Clock::time_point t);

  std::unique_ptr<Chunk[], Free> chunks_;  // by TSN modulo kSlots; null until data leaves
  uint32_t cumTsn_ = 0;
  uint32_t highAcked_ = 0;  // the highest TSN a SACK has covered; >= cumTsn_
  uint64_t delivered_ = 0;
  uint64_t resent_ = 0;
  int64_t deliveredUs_ = 0;   // when delivered_ last grew
  int64_t cumAdvancedUs_ = 0; // when cumTsn_ last moved
  int64_t firstSentUs_ = 0;   // when the chunk last acknowledged had left
  int64_t minRttUs_ = 0;
  // The largest rate sample of the current window and of the one before.
  int64_t windowStartUs_ = 0;
  uint64_t rateNow_ = 0, ratePrev_ = 0;
};

}  // namespace rtc
