// Tasks talk through bounded queues (Chan) and one-shot signals (Signal), and
// a task can wait for whichever of several of them is ready first (select).
//
// Every primitive keeps a list of Waiters and wakes them when it becomes
// ready (an item, its close, its raise); a waiter subscribes before it looks
// at the states, so no change that happens between the look and the sleep is
// lost. A Chan keeps its senders that wait for room in a list of their own
// and wakes only one of them per item taken: with thousands of producers on
// one queue, waking all of them for every free place costs more than the
// work itself (see Chan::sendUnless for why one is enough).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace gd {

class Waiter {
 public:
  // False when a wake was already pending: this one adds nothing.
  bool wake() {
    std::lock_guard lock(mu_);
    if (woken_) return false;
    woken_ = true;
    cv_.notify_one();
    return true;
  }
  // Sleeps until woken since the last wait.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }
  // As wait, but gives up at the deadline; false then.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return woken_; })) return false;
    woken_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class Selectable {
 public:
  virtual ~Selectable() = default;
  // True when a receive (or observing the signal) would not wait.
  virtual bool ready() const = 0;

  void subscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void unsubscribe(Waiter* w) {
    std::lock_guard lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 protected:
  // Call with mu_ held, after changing the state.
  void wakeAllLocked() {
    for (Waiter* w : waiters_) w->wake();
  }
  mutable std::mutex mu_;

 private:
  std::vector<Waiter*> waiters_;
};

// Subscribes a stack Waiter to a set of primitives for the scope.
class Subscription {
 public:
  Subscription(std::initializer_list<Selectable*> list) : list_(list) {
    for (Selectable* s : list_) s->subscribe(&waiter_);
  }
  ~Subscription() {
    for (Selectable* s : list_) s->unsubscribe(&waiter_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  void wait() { waiter_.wait(); }
  bool waitUntil(std::chrono::steady_clock::time_point deadline) { return waiter_.waitUntil(deadline); }

 private:
  std::vector<Selectable*> list_;
  Waiter waiter_;
};

// A one-shot signal without payload.
class Signal : public Selectable {
 public:
  // Returns true for the raise that took effect, false for later ones.
  bool raise() {
    std::lock_guard lock(mu_);
    if (raised_) return false;
    raised_ = true;
    wakeAllLocked();
    return true;
  }
  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  bool ready() const override { return raised(); }
  void wait() {
    Subscription sub{this};
    while (!raised()) sub.wait();
  }

 private:
  bool raised_ = false;
};

// A bounded first-in first-out queue. A closed queue still yields what it
// holds, then reports its end.
template <typename T>
class Chan : public Selectable {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}

  enum class SendResult { Sent, Closed, Stopped };

  // Appends v, waiting while the queue is full. Returns false (v dropped)
  // when the queue is or becomes closed.
  bool send(T v) { return sendUnless(std::move(v), nullptr) == SendResult::Sent; }

  // As send, but also gives up when stop is raised before there is room.
  //
  // A sender that finds the queue full waits in roomWaiters_, and each item
  // taken wakes one of them (wakeOneForRoomLocked): one free place serves one
  // sender. That wake may be lost on a sender that had a wake pending anyway,
  // that is already awake, or that leaves without sending (stopped); so every
  // sender on its way out passes a wake on while room is left, and a free
  // place never stays unused while somebody waits for it. A close wakes them
  // all, and a stop signal wakes its own subscribers.
  SendResult sendUnless(T v, const Signal* stop) {
    Waiter w;
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (items_.size() < capacity_ && !(stop && stop->raised())) {
        pushLocked(std::move(v));
        return SendResult::Sent;
      }
      roomWaiters_.push_back(&w);
    }
    if (stop) const_cast<Signal*>(stop)->subscribe(&w);
    SendResult result;
    for (;;) {
      if (stop && stop->raised()) {
        result = SendResult::Stopped;
        break;
      }
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          result = SendResult::Closed;
          break;
        }
        if (items_.size() < capacity_) {
          pushLocked(std::move(v));
          result = SendResult::Sent;
          break;
        }
      }
      w.wait();
    }
    if (stop) const_cast<Signal*>(stop)->unsubscribe(&w);
    std::lock_guard lock(mu_);
    roomWaiters_.erase(std::find(roomWaiters_.begin(), roomWaiters_.end(), &w));
    if (items_.size() < capacity_) wakeOneForRoomLocked();
    return result;
  }

  // Appends v only when there is room at once.
  bool trySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(std::move(v));
    return true;
  }

  // Takes the next item, waiting for one; nullopt once closed and empty.
  std::optional<T> recv() {
    Subscription sub{this};
    for (;;) {
      if (auto v = tryRecvOrEnd(); v.first || v.second) return std::move(v.first);
      sub.wait();
    }
  }

  // Takes the next item when there is one.
  std::optional<T> tryRecv() { return tryRecvOrEnd().first; }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeAllLocked();
    for (Waiter* w : roomWaiters_) w->wake();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool ended() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }

 private:
  // {item, ended}
  std::pair<std::optional<T>, bool> tryRecvOrEnd() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      wakeOneForRoomLocked();
      return {std::move(v), false};
    }
    return {std::nullopt, closed_};
  }

  // Takers (recv, select) all wake for a new item: there is one taker per
  // queue in this program, and a select that takes from another queue must
  // not swallow the only wake.
  void pushLocked(T v) {
    items_.push_back(std::move(v));
    wakeAllLocked();
  }
  // The longest-waiting sender without a pending wake.
  void wakeOneForRoomLocked() {
    for (Waiter* w : roomWaiters_)
      if (w->wake()) return;
  }

  const size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<Waiter*> roomWaiters_;  // senders waiting for a free place, oldest first
};

namespace chan_internal {
// The index of a ready primitive, if any. When several are ready the choice
// rotates, so that none is favoured.
inline std::optional<size_t> readyIndex(const std::vector<Selectable*>& v) {
  static std::atomic<unsigned> turn{0};
  size_t start = turn.fetch_add(1, std::memory_order_relaxed) % v.size();
  for (size_t k = 0; k < v.size(); ++k) {
    size_t i = (start + k) % v.size();
    if (v[i]->ready()) return i;
  }
  return std::nullopt;
}
}  // namespace chan_internal

// Waits until one of the primitives is ready and returns its index.
inline size_t select(std::initializer_list<Selectable*> list) {
  std::vector<Selectable*> v(list);
  Subscription sub(list);
  for (;;) {
    if (std::optional<size_t> i = chan_internal::readyIndex(v)) return *i;
    sub.wait();
  }
}

// As select, but gives up at the deadline: nullopt then.
inline std::optional<size_t> selectUntil(std::initializer_list<Selectable*> list,
                                         std::chrono::steady_clock::time_point deadline) {
  std::vector<Selectable*> v(list);
  Subscription sub(list);
  for (;;) {
    if (std::optional<size_t> i = chan_internal::readyIndex(v)) return i;
    if (!sub.waitUntil(deadline)) return chan_internal::readyIndex(v);
  }
}

}  // namespace gd
