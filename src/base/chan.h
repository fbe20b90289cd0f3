// Tasks talk through bounded queues (Chan) and one-shot signals (Signal), and
// a task can wait for whichever of several of them is ready first (select).
//
// Every primitive keeps a list of Waiters and wakes them on any change of its
// state; a waiter subscribes before it looks at the states, so no change that
// happens between the look and the sleep is lost.
#pragma once

#include <algorithm>
#include <atomic>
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
  void wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Sleeps until woken since the last wait.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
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
  SendResult sendUnless(T v, const Signal* stop) {
    Subscription sub = stop ? Subscription{this, const_cast<Signal*>(stop)} : Subscription{this};
    for (;;) {
      if (stop && stop->raised()) return SendResult::Stopped;
      {
        std::lock_guard lock(mu_);
        if (closed_) return SendResult::Closed;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(v));
          wakeAllLocked();
          return SendResult::Sent;
        }
      }
      sub.wait();
    }
  }

  // Appends v only when there is room at once.
  bool trySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    wakeAllLocked();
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
      wakeAllLocked();
      return {std::move(v), false};
    }
    return {std::nullopt, closed_};
  }

  const size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Waits until one of the primitives is ready and returns its index. When
// several are ready the choice rotates, so that none is favoured.
inline size_t select(std::initializer_list<Selectable*> list) {
  static std::atomic<unsigned> turn{0};
  std::vector<Selectable*> v(list);
  Subscription sub(list);
  for (;;) {
    size_t start = turn.fetch_add(1, std::memory_order_relaxed) % v.size();
    for (size_t k = 0; k < v.size(); ++k) {
      size_t i = (start + k) % v.size();
      if (v[i]->ready()) return i;
    }
    sub.wait();
  }
}

}  // namespace gd
