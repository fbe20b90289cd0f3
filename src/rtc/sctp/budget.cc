#include "sctp/budget.h"

#include <algorithm>

namespace rtc {

std::shared_ptr<MemoryBudget> MemoryBudget::create(size_t bytes) { return std::make_shared<sctp::Budget>(bytes); }

namespace sctp {

size_t Budget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t Budget::Share::resize(size_t want, size_t inUse) {
  if (!budget_) return held_ = want;
  Budget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  if (!wanting_) b.smallHeld_ -= held_;
  const bool wanting = want > b.floor_;
  if (wanting != wanting_) {
    wanting ? ++b.wanting_ : --b.wanting_;
    wanting_ = wanting;
  }
  const size_t shared = b.capacity_ - std::min(b.capacity_, b.smallHeld_);
  const size_t fair = std::max(b.floor_, shared / std::max<size_t>(b.wanting_, 1));
  size_t target = want;
  if (b.starved_.load(std::memory_order_relaxed) > (starved_ ? 1u : 0u))
    target = std::min(target, std::max(fair, inUse));
  size_t next = target;
  if (target > held_) {
    const size_t free = b.capacity_ > b.used_ ? b.capacity_ - b.used_ : 0;
    next = std::max(held_ + std::min(target - held_, free), std::min(target, b.floor_));
  }
  b.used_ = b.used_ - held_ + next;
  held_ = next;
  if (!wanting_) b.smallHeld_ += held_;
  const bool starved = next < want && next < fair;
  if (starved != starved_) {
    b.starved_.fetch_add(starved ? 1 : size_t(-1), std::memory_order_relaxed);
    starved_ = starved;
  }
  return held_;
}

}  // namespace sctp
}  // namespace rtc
