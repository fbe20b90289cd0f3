// The memory budget that the SCTP associations of several peer connections
// share (rtc::MemoryBudget): each association holds two shares of it, its
// send buffer and its receive window, which grow and shrink as the
// association needs; a share that cannot grow makes its association take
// fewer bytes from the application or advertise a smaller window.
//
// Rules, in the order they apply when a share asks to grow:
//   - every share may hold `floor` bytes whatever the others hold, so every
//     association keeps data moving, and so hears the acknowledgements and
//     packets on which it asks again (used may pass capacity by at most a
//     floor per share);
//   - beyond its floor a share grows only into free room;
//   - a share that got less than it asked while below its fair part (what
//     the shares that want no more than a floor leave of the capacity, over
//     the shares that want more) is starved;
//     while any share is starved, every other share is held to its fair
//     part or to what it must keep, whichever is more, so room comes free
//     for the starved one as the others give back. A share alone may take
//     the whole capacity.
//
// Threads: the budget is thread-safe (one mutex, held for a few
// arithmetic operations and a leaf: taken under the associations' locks,
// nothing is called under it); one Share is used by one thread at a time
// (its association's lock).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "rtc/rtc.h"

namespace rtc::sctp {

class Budget final : public MemoryBudget {
 public:
  static constexpr size_t kFloor = 256 * 1024;

  explicit Budget(size_t capacity, size_t floor = kFloor) : capacity_(capacity), floor_(floor) {}

  size_t capacity() const override { return capacity_; }
  size_t used() const override;
  size_t floor() const { return floor_; }
  // Some share is starved now.
  bool pressed() const { return starved_.load(std::memory_order_relaxed) > 0; }

  // One share. Without a budget it grants every request (the owner's own
  // bounds apply). Gives back what it holds when destroyed.
  class Share {
   public:
    explicit Share(std::shared_ptr<Budget> budget = nullptr) : budget_(std::move(budget)) {}
    ~Share() { resize(0, 0); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Asks to hold `want` bytes, of which the owner uses `inUse` now and
    // cannot give back yet. Returns what the share holds afterwards: `want`
    // when that is no more than it holds and no share is starved; less
    // when it grows and room is short; down to max(fair part, inUse) (not
    // below want's bound) while another share is starved.
    size_t resize(size_t want, size_t inUse);
    size_t held() const { return held_; }
    // The budget's pressure: a share holding more than it uses should ask
    // again, since it may have to give some back.
    bool pressed() const { return budget_ && budget_->pressed(); }

   private:
    std::shared_ptr<Budget> budget_;
    size_t held_ = 0;
    bool wanting_ = false;   // counted in the budget's wanting_: wants more than a floor
    bool starved_ = false;   // counted in the budget's starved_
  };

 private:
  const size_t capacity_;
  const size_t floor_;
  mutable std::mutex mutex_;
  size_t used_ = 0;      // guarded by mutex_: the sum of the shares' holdings
  size_t wanting_ = 0;   // guarded by mutex_: shares that want more than a floor
  size_t smallHeld_ = 0; // guarded by mutex_: what the other shares hold
  std::atomic<size_t> starved_{0};  // written under mutex_
};

}  // namespace rtc::sctp
