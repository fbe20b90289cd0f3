#include "transfer/disk_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace gd {
namespace {

// How long data that does not fill a block may wait for more before it is
// written anyway.
constexpr auto kLinger = std::chrono::milliseconds(20);

}  // namespace

DiskWriter::DiskWriter(int fd, std::string path, int64_t expectedSize)
    : fd_(fd), path_(std::move(path)), direct_(expectedSize <= int64_t(kBlockSize)) {
  if (direct_) return;
  thread_ = std::thread([this] { run(); });
  if (expectedSize <= int64_t(kFlushStep)) return;
  try {
    flusher_ = std::thread([this] { flushEveryStep(); });
  } catch (const std::system_error&) {
    // Out of threads: the final fsync then flushes everything, as it can.
  }
}

Error DiskWriter::writeOut(const std::byte* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", path_);
    p += n;
    left -= static_cast<size_t>(n);
    written_ += n;
  }
  if (written_ - writebackFrom_ >= kWritebackStep) {
    // Only a hint to start writing: errors surface at the final fsync.
    ::sync_file_range(fd_, writebackFrom_, written_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  return Error();
}

DiskWriter::~DiskWriter() { close(); }

Error DiskWriter::write(const std::byte* data, size_t n) {
  bool full;
  {
    std::unique_lock lock(mu_);
    if (direct_) {
      if (failure_) return failure_;
      if (closing_) return Error("write " + path_ + ": file already closed");
      failure_ = writeOut(data, n);
      return failure_;
    }
    while (n > 0) {
      if (failure_) return failure_;
      if (closing_) return Error("write " + path_ + ": file already closed");
      if (queued_.empty() || queued_.back().size() == kBlockSize) {
        if (!queued_.empty()) work_.notify_one();  // a full block, before waiting for room
        room_.wait(lock, [&] { return failure_ || queued_.size() < kMaxQueued; });
        if (failure_) continue;
        std::vector<std::byte> block;
        if (!spare_.empty()) {
          block = std::move(spare_.back());
          spare_.pop_back();
        }
        block.clear();
        block.reserve(kBlockSize);
        queued_.push_back(std::move(block));
      }
      std::vector<std::byte>& last = queued_.back();
      const size_t take = std::min(n, kBlockSize - last.size());
      last.insert(last.end(), data, data + take);
      data += take;
      n -= take;
    }
    full = fullBlockLocked();
  }
  // The writing thread is woken for a full block only: a part block waits
  // for it to look again, at most kLinger later, so that a steady stream
  // costs one wake-up per block, not one per write.
  if (full) work_.notify_one();
  return Error();
}

Error DiskWriter::sync() {
  std::unique_lock lock(mu_);
  ++syncing_;
  work_.notify_one();
  // No flush of the flushing thread may run with this one: of two flushes
  // at once, only the first to look learns of a failed writeback.
  room_.wait(lock, [&] { return failure_ || (queued_.empty() && !busy_ && !flushing_); });
  Error err = failure_;
  if (!err) {
    lock.unlock();
    if (::fsync(fd_) != 0) err = osError("sync", path_);
    lock.lock();
  }
  if (--syncing_ == 0) flush_.notify_one();
  return err;
}

void DiskWriter::failLocked(const Error& err) {
  if (failure_) return;
  failure_ = err;
  queued_.clear();
}

bool DiskWriter::fullBlockLocked() const {
  return queued_.size() > 1 || (!queued_.empty() && queued_.front().size() == kBlockSize);
}

void DiskWriter::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  if (thread_.joinable()) {
    work_.notify_one();
    thread_.join();
  }
  if (flusher_.joinable()) {
    flush_.notify_one();
    flusher_.join();
  }
  ::close(fd_);
  fd_ = -1;
}

void DiskWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait_for(lock, kLinger, [&] {
      return closing_ || fullBlockLocked() || (syncing_ > 0 && !queued_.empty());
    });
    if (failure_) return;
    if (queued_.empty()) {
      if (closing_) return;
      continue;
    }
    std::vector<std::byte> block = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    lock.unlock();

    Error err = writeOut(block.data(), block.size());

    lock.lock();
    busy_ = false;
    if (err) failLocked(err);
    writtenSeen_ = written_;
    if (writtenSeen_ - flushedTo_ >= kFlushStep) flush_.notify_one();
    if (spare_.empty()) spare_.push_back(std::move(block));  // one kept for reuse
    room_.notify_all();
  }
}

void DiskWriter::flushEveryStep() {
  std::unique_lock lock(mu_);
  for (;;) {
    flush_.wait(lock, [&] {
      return closing_ || failure_ || (syncing_ == 0 && writtenSeen_ - flushedTo_ >= kFlushStep);
    });
    if (closing_ || failure_) return;
    const off_t upTo = writtenSeen_;
    flushing_ = true;
    lock.unlock();
    Error err = ::fdatasync(fd_) == 0 ? Error() : osError("sync", path_);
    lock.lock();
    flushing_ = false;
    flushedTo_ = upTo;
    if (err) failLocked(err);
    room_.notify_all();
  }
}

}  // namespace gd
