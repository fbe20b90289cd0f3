// The sending side's chunk pump: the file's bytes onto the data channel, in
// messages of at most kChunkSize bytes, held back while the channel's queue is long.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "rtc/rtc.h"
#include "transfer/progress.h"

namespace gd {

inline constexpr size_t kChunkSize = 16384;
// The pump stops reading while more than kPumpPauseAbove is queued on the
// channel and goes on when the library reports that the queue has fallen to
// kPumpResumeBelow: memory stays flat whatever the file size, and a browser
// peer never sees a queue anywhere near the 16 MiB at which it closes a
// channel. The pause stays below the level at which the library's send()
// itself would wait, so that the pump sleeps once per refill, not once per
// chunk. The queue is the part of a transfer's memory that the session's
// memory budget does not bound (the association's send buffer behind it is
// within the budget and holds the bytes in flight), so it holds only enough
// to cover the pump's wakeup.
inline constexpr size_t kPumpPauseAbove = 256 << 10;
inline constexpr size_t kPumpResumeBelow = 128 << 10;

// The file that the run and its chunk pump share. A read and the close
// exclude each other, and every read after the close fails: that failure
// is what stops a pump that outlives its run.
class SharedFile {
 public:
  explicit SharedFile(int fd) : fd_(fd) {}
  ~SharedFile() { close(); }
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  // Bytes read (0 at the end of the file), or -1 on an error or once closed.
  ssize_t read(std::byte* buf, size_t n);
  void close();

 private:
  std::mutex mu_;
  int fd_;
};

// Wakes a pump that waits for the channel's queue to drain, or tells it to
// stop when the run ends.
struct PumpWaker {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  void wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

// Reads the file in chunks of at most kChunkSize bytes and sends each as one
// binary message, never an empty one, holding back while the channel's
// queue is above kPumpPauseAbove. A send that fails while the channel stays
// open (a chunk the peer will never take) ends the pump with `failed` and
// that error: the file could only arrive with a hole. A send that fails
// because the channel has closed is logged, and the pump ends without a
// word (the channel's close tells the run). A failed read (the end of the
// file, or the file closed by the run) ends it too, as does waker->stop().
void pumpChunks(std::shared_ptr<SharedFile> file, std::shared_ptr<rtc::DataChannel> dc,
                std::shared_ptr<PumpWaker> waker, std::shared_ptr<Progress> progress,
                std::function<void(const Error&)> failed);

}  // namespace gd
