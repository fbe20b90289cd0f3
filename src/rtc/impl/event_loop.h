// The event thread of one peer connection: a GLib main context run by a
// thread of its own, tasks posted to it from any thread, and the batching of
// outgoing datagrams.
//
// Threads. The thread runs from start() until quit() has been called on it
// and the tasks posted before then have run. Its id is recorded by the thread
// itself before start() returns, and never changes, so onThread() is safe
// from any thread afterwards. post() and call() are safe from any thread;
// quit() and scheduleFlush() belong to the event thread. The main context is
// only iterated by the event thread.
//
// Batching. While a thread is inside a BatchScope (and, for the whole time,
// the event thread itself) it collects the datagrams its connection produces
// instead of waking the sending thread for each: the flush function given to
// the constructor sends them, at the end of the outermost scope, or on the
// event thread once the loop has read everything that is waiting.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace rtc {

class EventLoop {
 public:
  explicit EventLoop(std::function<void()> flush);
  ~EventLoop();  // joins the thread; detaches it when run on the thread itself
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread, which holds `owner` until it ends.
  void start(std::shared_ptr<void> owner);
  GMainContext* context() const { return context_; }
  bool onThread() const { return std::this_thread::get_id() == threadId_; }

  // False once the loop has ended. An urgent task also raises tasksWaiting(),
  // which makes the packet path yield to the loop; internal work does not.
  bool post(std::function<void()> task, bool urgent = true);
  // Runs `task` on the event thread and waits for its result (at once when
  // called there); `ifClosed` when the loop has ended.
  template <typename R>
  R call(std::function<R()> task, R ifClosed);
  bool tasksWaiting() const { return tasksPending_.load(std::memory_order_relaxed); }

  // Event thread: send the batched datagrams soon.
  void scheduleFlush();
  // Event thread: end the loop once the current task returns.
  void quit();
  // Not on the event thread: wait for the thread to end.
  void join();

 private:
  friend class BatchScope;
  void run();
  void runTasks();

  const std::function<void()> flush_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex joinMutex_;  // guards joining thread_
  std::thread thread_;
  std::thread::id threadId_;  // written by the thread before start() returns
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by tasksMutex_
  bool loopEnded_ = false;                   // guarded by tasksMutex_
  std::atomic<bool> tasksPending_{false};
  GSource* flushSource_ = nullptr;  // event thread: ready while datagrams wait in the batch
};

// Collects the datagrams this thread produces for `loop` until the outermost
// scope ends. Scopes of another loop nested inside do not batch.
class BatchScope {
 public:
  explicit BatchScope(EventLoop& loop);
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  // The loop whose batch this thread is collecting, or null.
  static EventLoop* current();

 private:
  bool outer_ = false;
};

template <typename R>
R EventLoop::call(std::function<R()> task, R ifClosed) {
  if (onThread()) return task();
  std::mutex m;
  std::condition_variable cv;
  std::optional<R> result;
  bool posted = post([&] {
    R r = task();
    std::lock_guard lock(m);
    result = std::move(r);
    cv.notify_one();
  });
  if (!posted) return ifClosed;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace rtc
