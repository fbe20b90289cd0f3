#include "transfer/pump.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/log.h"

namespace gd {

ssize_t SharedFile::read(std::byte* buf, size_t n) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void SharedFile::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void pumpChunks(std::shared_ptr<SharedFile> file, std::shared_ptr<rtc::DataChannel> dc,
                std::shared_ptr<PumpWaker> waker, std::shared_ptr<Progress> progress,
                std::function<void(const Error&)> failed) {
  std::vector<std::byte> buf(kChunkSize);
  for (;;) {
    {
      std::unique_lock lock(waker->mu);
      waker->cv.wait(lock, [&] {
        return waker->stopped || (dc->readyState() != rtc::DataChannelState::Connecting &&
                                  dc->bufferedAmount() <= kPumpPauseAbove);
      });
      if (waker->stopped) return;
    }
    if (dc->readyState() != rtc::DataChannelState::Open) return;
    ssize_t n = file->read(buf.data(), buf.size());
    if (n > 0) {
      if (Error err = dc->send({buf.data(), static_cast<size_t>(n)})) {
        if (dc->readyState() == rtc::DataChannelState::Open) return failed(err);
        log::print(err.text());
        return;
      }
      progress->add(n);
    }
    if (n <= 0) return;
  }
}

}  // namespace gd
