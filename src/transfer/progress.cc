#include "transfer/progress.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace gd {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string formatRate(double bytesPerSecond) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
  return buf;
}

// Owns the terminal lines. The logger's hooks clear the display before each
// log line and redraw it after, under the logger's lock, so lines never mix.
//
// Lock order: the logger's lock, then mu_. The hooks and the redraw take mu_
// inside the logger's lock; nothing that holds mu_ may call into the logger.
class ProgressDisplay {
 public:
  static ProgressDisplay& get() {
    static ProgressDisplay* d = new ProgressDisplay();  // lives until exit
    return *d;
  }

  void start() {
    {
      std::lock_guard lock(mu_);
      if (enabled_) return;
      enabled_ = true;
    }
    // Outside mu_: setHooks takes the logger's lock.
    log::setHooks([this] { clearLocked(); }, [this] { drawLocked(); });
    std::thread([this] { run(); }).detach();
  }

  void add(Progress* p) {
    std::lock_guard lock(mu_);
    active_.push_back(p);
  }
  void remove(Progress* p) {
    std::lock_guard lock(mu_);
    active_.erase(std::remove(active_.begin(), active_.end(), p), active_.end());
  }

 private:
  // Redraws ten times a second while anything is active.
  void run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log::underLock([this] {
        std::lock_guard lock(mu_);
        if (active_.empty() && drawn_ == 0) return;
        std::string text = eraseText();
        text += renderLocked();
        log::rawLocked(text);
      });
    }
  }

  // These two run under the logger's lock, called through its hooks.
  void clearLocked() {
    std::lock_guard lock(mu_);
    log::rawLocked(eraseText());
  }
  void drawLocked() {
    std::lock_guard lock(mu_);
    log::rawLocked(renderLocked());
  }

  // Moves up over the lines drawn last time and erases them. Needs mu_.
  std::string eraseText() {
    std::string t;
    for (int i = 0; i < drawn_; ++i) t += "\x1b[1A\x1b[2K";
    if (drawn_) t += "\r";
    drawn_ = 0;
    return t;
  }

  std::string renderLocked() {
    std::string t;
    Clock::time_point now = Clock::now();
    for (Progress* p : active_) {
      int64_t done = p->bytes();
      double elapsed = std::max(seconds(now - p->start_), 1e-3);
      double rate = done / elapsed;
      char line[256];
      double pct = p->size_ > 0 ? 100.0 * done / p->size_ : 100.0;
      std::string left = "?";
      if (rate > 0 && p->size_ >= done) {
        char b[32];
        std::snprintf(b, sizeof b, "%.0fs", (p->size_ - done) / rate);
        left = b;
      }
      std::snprintf(line, sizeof line, "%-32.32s %12lld bytes %5.1f%% %s %s left\n",
                    p->name_.c_str(), static_cast<long long>(done), pct, formatRate(rate).c_str(),
                    left.c_str());
      t += line;
      ++drawn_;
    }
    return t;
  }

  std::mutex mu_;
  bool enabled_ = false;
  int drawn_ = 0;  // lines on the terminal now
  std::vector<Progress*> active_;
};

Progress::Progress(std::string name, int64_t size, std::string verb)
    : name_(text::printable(name)), size_(size), verb_(std::move(verb)), start_(Clock::now()) {
  ProgressDisplay::get().add(this);
}

Progress::~Progress() { ProgressDisplay::get().remove(this); }

void Progress::finish(bool ok) {
  if (finished_) return;
  finished_ = true;
  ProgressDisplay::get().remove(this);
  double t = std::max(seconds(Clock::now() - start_), 1e-6);
  int64_t done = bytes();
  char line[512];
  if (ok) {
    std::snprintf(line, sizeof line, "%s %s: %lld bytes in %.2f s (%s)", verb_.c_str(),
                  name_.c_str(), static_cast<long long>(size_), t, formatRate(done / t).c_str());
  } else {
    std::snprintf(line, sizeof line, "Stopped %s: %lld of %lld bytes in %.2f s (%s)", name_.c_str(),
                  static_cast<long long>(done), static_cast<long long>(size_), t,
                  formatRate(done / t).c_str());
  }
  log::line(line);
}

void Progress::enableDisplay() {
  if (::isatty(STDERR_FILENO)) ProgressDisplay::get().start();
}

}  // namespace gd
