// The live progress display and the closing line of every transfer.
//
// When standard error is a terminal, one line per active transfer (name,
// bytes so far, percentage, MiB/s, time left) is redrawn at most ten times a
// second, and cleared before any log line is written; otherwise nothing but
// the log lines appears. Every transfer that ends logs one line with its
// name, size, duration and throughput.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace gd {

class Progress {
 public:
  // Registers a transfer for the display. `verb` is "Sent" or "Received".
  // The name is shown escaped (text::printable): it may come from the peer.
  Progress(std::string name, int64_t size, std::string verb);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts bytes moved; cheap enough for the data path.
  void add(int64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t bytes() const { return done_.load(std::memory_order_relaxed); }

  // Logs the closing line once: success, or how far it got.
  void finish(bool ok);

  // Starts the display (only when standard error is a terminal). Call once
  // at start-up, before any transfer.
  static void enableDisplay();

 private:
  friend class ProgressDisplay;
  const std::string name_;
  const int64_t size_;
  const std::string verb_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> done_{0};
  bool finished_ = false;
};

// Formats a byte rate as "12.3 MiB/s".
std::string formatRate(double bytesPerSecond);

}  // namespace gd
