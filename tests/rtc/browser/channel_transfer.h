// One end of a checked transfer over an rtc::DataChannel: sends `bytes`
// bytes of patternByte(sendSeed, i) in 16 KiB messages, paced by
// bufferedAmount, checks every received byte against patternByte(recvSeed, i)
// and answers the text "done" once all of the peer's bytes have arrived. The
// same protocol as page.html, so either end may be a browser.
//
// The channel's handlers run on its peer connection's event thread; done(),
// failure() and progress() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "rtc/rtc.h"

namespace browsertest {

// Byte `offset` of the stream with `seed`; the same function as pattern() in
// page.html. Shifted by a message or more the stream no longer matches, so a
// lost, doubled or reordered message shows as a mismatch.
inline uint8_t patternByte(uint32_t seed, uint64_t offset) {
  return uint8_t((uint32_t(offset) + seed) * 0x9E3779B1u >> 24);
}

// At which multiple of `step` below `limit` the stream with `seed` reads as
// `bytes`, or nullopt when none: tells a message that came early or late
// (lost or doubled neighbours) from one that was damaged. Only the senders'
// message boundaries are tried because the stream repeats itself at some
// distant offsets (the top bytes of a counter times an odd constant).
std::optional<uint64_t> patternOffset(uint32_t seed, std::span<const std::byte> bytes, uint64_t limit,
                                      uint64_t step);

class ChannelTransfer {
 public:
  ChannelTransfer(uint32_t sendSeed, uint32_t recvSeed, size_t bytes)
      : sendSeed_(sendSeed), recvSeed_(recvSeed), total_(bytes) {}

  // Installs the handlers. Call it before the channel can open (right after
  // createDataChannel) or on the event thread (from onDataChannel), so that
  // sending starts exactly once and only on the event thread.
  void attach(std::shared_ptr<rtc::DataChannel> channel);

  // All bytes sent and received intact, and the peer said "done".
  bool done() const;
  std::string failure() const;  // empty while nothing went wrong
  std::string progress() const;
  bool closed() const;

 private:
  void fail(const std::string& why);
  void pump();  // event thread
  void onMessage(const rtc::Message& m);  // event thread

  const uint32_t sendSeed_, recvSeed_;
  const size_t total_;

  // Event thread only, once attached.
  std::shared_ptr<rtc::DataChannel> channel_;
  // The same channel for progress() on other threads.
  std::atomic<rtc::DataChannel*> observed_{nullptr};
  size_t sending_ = 0, receiving_ = 0;

  mutable std::mutex mutex_;  // guards what the test thread reads
  size_t sent_ = 0, received_ = 0;
  bool peerDone_ = false, closed_ = false;
  std::string failure_;
};

}  // namespace browsertest
