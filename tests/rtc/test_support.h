// Helpers for the rtc tests: waiting for events from handler threads, and
// two peer connections in one process wired to each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/rtc.h"

namespace rtc::test {

// Generous: these bound a hang, they do not measure anything.
constexpr auto kPatience = std::chrono::seconds(30);

// A flag raised on a handler thread and awaited on the test thread.
class Event {
 public:
  void set() {
    std::lock_guard lock(m_);
    ++count_;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return count_ > 0; });
  }
  int count() const {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The byte at `offset` of a test stream: position dependent, so a lost,
// repeated or reordered message shows.
inline std::byte patternAt(uint64_t offset, uint8_t seed) {
  return std::byte(uint8_t((offset * 131) ^ (offset >> 9) ^ seed));
}

void fillPattern(std::vector<std::byte>& buffer, uint64_t offset, uint8_t seed);

// Counts and checks a received pattern stream.
struct PatternCheck {
  uint64_t received = 0;
  bool intact = true;
  uint8_t seed = 0;
  void add(std::span<const std::byte> data);
};

// Two peer connections in one process: `offerer` and `answerer`. Candidates
// are carried by a thread of the pair, never from inside a handler, and held
// until the receiving side has its remote description.
class Pair {
 public:
  explicit Pair(Configuration config = {});
  ~Pair();

  // Offer, answer and candidates; the offerer's channel `label` is made
  // before the offer, as the transfer code does.
  std::shared_ptr<DataChannel> connect(const std::string& label = "file",
                                       std::function<std::string(std::string)> tamperAnswer = {});

  // Set before the pair's thread starts; a test that takes one away does
  // so with takeAnswerer(), since that thread reads them.
  std::shared_ptr<PeerConnection> offerer, answerer;
  // The answerer, moved out of the pair: the pair keeps no reference and
  // carries no more candidates to it.
  std::shared_ptr<PeerConnection> takeAnswerer();
  // The answerer's announced channel, once it came.
  std::shared_ptr<DataChannel> announced();
  Event announcedEvent;

 private:
  struct Route {
    std::mutex m;
    std::deque<IceCandidate> queue;
    bool ready = false;
  };
  void relay();

  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  Route toOfferer_, toAnswerer_;
  std::shared_ptr<DataChannel> announced_;
  std::thread relay_;
};

}  // namespace rtc::test
