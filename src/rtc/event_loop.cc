#include "impl/event_loop.h"

#include <glib.h>

#include <future>

namespace rtc {
namespace {

thread_local EventLoop* tBatchOwner = nullptr;

}  // namespace

BatchScope::BatchScope(EventLoop& loop) {
  if (!tBatchOwner) {
    tBatchOwner = &loop;
    outer_ = true;
  }
}

BatchScope::~BatchScope() {
  if (!outer_) return;
  tBatchOwner->flush_();
  tBatchOwner = nullptr;
}

EventLoop* BatchScope::current() { return tBatchOwner; }

EventLoop::EventLoop(std::function<void()> flush)
    : flush_(std::move(flush)),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable()) {
      if (onThread())
        thread_.detach();
      else
        thread_.join();
    }
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void EventLoop::start(std::shared_ptr<void> owner) {
  // The thread records its own id before anything else runs there; callers
  // of onThread() on other threads read it only after this returns.
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread([this, started = std::move(started), owner = std::move(owner)]() mutable {
    threadId_ = std::this_thread::get_id();
    started.set_value();
    run();
  });
  ready.wait();
}

void EventLoop::run() {
  g_main_context_push_thread_default(context_);
  // Everything this thread sends belongs to this connection: its datagrams
  // collect in the batch until the loop has read all that is waiting (or the
  // batch is full), then leave together.
  tBatchOwner = this;
  static GSourceFuncs flushFuncs = {
      nullptr, nullptr,
      [](GSource* source, GSourceFunc, gpointer self) -> gboolean {
        g_source_set_ready_time(source, -1);
        static_cast<EventLoop*>(self)->flush_();
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  flushSource_ = g_source_new(&flushFuncs, sizeof(GSource));
  g_source_set_callback(flushSource_, nullptr, this, nullptr);
  g_source_set_ready_time(flushSource_, -1);
  g_source_attach(flushSource_, context_);
  g_main_loop_run(loop_);
  g_source_destroy(flushSource_);
  g_source_unref(flushSource_);
  flushSource_ = nullptr;
  tBatchOwner = nullptr;
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(tasksMutex_);
    loopEnded_ = true;
    rest.swap(tasks_);
  }
  // Tasks posted before the loop ended still run, so that no caller of
  // call() waits for ever; they find the connection torn down.
  for (auto& task : rest) task();
  g_main_context_pop_thread_default(context_);
}

bool EventLoop::post(std::function<void()> task, bool urgent) {
  bool wake;
  {
    std::lock_guard lock(tasksMutex_);
    if (loopEnded_) return false;
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
    if (urgent) tasksPending_ = true;
  }
  if (wake) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          static_cast<EventLoop*>(self)->runTasks();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return true;
}

void EventLoop::runTasks() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(tasksMutex_);
    now.swap(tasks_);
    tasksPending_ = false;
  }
  for (auto& task : now) task();
}

void EventLoop::scheduleFlush() {
  if (flushSource_) g_source_set_ready_time(flushSource_, 0);
}

void EventLoop::quit() { g_main_loop_quit(loop_); }

void EventLoop::join() {
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace rtc
