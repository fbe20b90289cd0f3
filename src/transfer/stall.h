// The limit on a transfer that stops moving, and the watch the run keeps on
// its side's count of progress.
#pragma once

#include <chrono>
#include <cstdint>

namespace gd {

// An open transfer whose data does not move for this long ends: no byte
// for a download, nothing taken by the transport for an upload (it takes
// what the peer acknowledges, and a buffer's worth ahead of that), no
// "done" after the last byte. A live peer on any path that carries a
// transfer moves a chunk within seconds; one that has opened the channel
// and sends nothing, or takes every byte and never confirms them, would
// otherwise hold a transfer slot, and a one-shot run, for ever. A peer that
// has vanished altogether is found sooner, by the silence limit of its peer
// connection (rtc::kPeerSilenceTimeout).
inline constexpr std::chrono::seconds kStallTimeout{60};

// Watches a count that only grows. The run looks at it every time its wait
// ends, and waits at most a quarter of the limit (lookEvery), so that a
// stall ends at most a quarter of the limit late.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(std::chrono::milliseconds limit, int64_t count, Clock::time_point now)
      : limit_(limit), seen_(count), moved_(now) {}

  static std::chrono::milliseconds lookEvery(std::chrono::milliseconds limit) { return limit / 4; }

  // Whether `count` has stayed where it was for the limit.
  bool stalled(int64_t count, Clock::time_point now) {
    if (count != seen_) {
      seen_ = count;
      moved_ = now;
      return false;
    }
    return now - moved_ >= limit_;
  }

 private:
  std::chrono::milliseconds limit_;
  int64_t seen_;
  Clock::time_point moved_;
};

}  // namespace gd
