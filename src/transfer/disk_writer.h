// A file's data written in order on a thread of its own, so that the thread
// that receives the data only copies it; a file no larger than one block is
// written by the receiving thread itself.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace gd {

// The writing thread takes each block as soon as it is full, and a part
// block after at most 20 ms, so data reaches the file soon after it
// arrives. At most kMaxQueued blocks (the one being filled included) wait
// for the disk; write() copies and returns at once unless they are all
// full: then it waits until one is written, which is how a disk slower
// than the network holds the sender back. Memory stays bounded at
// kMaxQueued + 2 blocks (the queue, the one being written, one spare)
// whatever the file size.
//
// Writeback to the device is started every kWritebackStep bytes, so that a
// final fsync has little left to do and the disk works while data arrives.
// A device with a volatile write cache (an SSD's, or a virtual machine's
// host) still holds what was written until it is told to flush, and that
// flush costs about as much as the data since the previous one, a large
// part of a fast transfer (doc/measurements.md). So a file larger than
// kFlushStep is also flushed (fdatasync) every kFlushStep bytes, by a
// thread of its own that the writing thread never waits for; its failure is
// kept like a write's. (Where no thread can be had, the final fsync
// flushes it all.)
//
// A file expected to fit in one block (most files of a large batch) gets no
// thread: write() writes each piece at once, a copy into the page cache no
// dearer than the copy into a block, and a thread less for each of the
// many downloads that run at once.
//
// The first write that fails is kept: nothing more is written, and it is
// what write() and sync() return from then on.
//
// write(), sync() and close() are called by one thread at a time (the
// owner); the writing thread is internal.
class DiskWriter {
 public:
  static constexpr size_t kBlockSize = 256 << 10;
  static constexpr size_t kMaxQueued = 4;
  static constexpr off_t kWritebackStep = 8 << 20;
  static constexpr off_t kFlushStep = 32 << 20;

  // Takes fd over: written from its current offset on, closed by close().
  // path is only for error texts; expectedSize chooses the thread or not.
  DiskWriter(int fd, std::string path, int64_t expectedSize);
  ~DiskWriter();  // close()
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Queues a copy of data; the error of an earlier failed write, if any.
  Error write(const std::byte* data, size_t n);

  // Waits until everything queued is written, then flushes the file to
  // the device (fsync); the first write error, or the flush's.
  Error sync();

  // Writes what is queued, unless a write failed, ends the writing thread
  // and closes the file. Later writes fail.
  void close();

 private:
  void run();
  void flushEveryStep();
  bool fullBlockLocked() const;  // with mu_ held
  // With mu_ held: keeps err unless a failure is kept already, and drops
  // what waits to be written.
  void failLocked(const Error& err);
  // Writes at the file's offset: by the thread, or with mu_ held when direct.
  Error writeOut(const std::byte* data, size_t n);

  int fd_;
  const std::string path_;
  const bool direct_;  // no thread: write() writes

  std::mutex mu_;
  std::condition_variable work_;   // the writing thread waits for blocks
  std::condition_variable room_;   // the owner waits for room, or for the queue to empty
  std::deque<std::vector<std::byte>> queued_;  // the owner appends to the last one
  std::vector<std::vector<std::byte>> spare_;  // at most one
  bool busy_ = false;     // the writing thread holds a block
  bool closing_ = false;
  int syncing_ = 0;       // sync() waits: write part blocks at once, start no flush
  bool flushing_ = false; // the flushing thread is in fdatasync
  Error failure_;
  off_t written_ = 0, writebackFrom_ = 0;  // for writeOut()
  // With mu_ held: what the writing thread had written after its last
  // block, and what the flushing thread had seen written when its last
  // flush began.
  off_t writtenSeen_ = 0, flushedTo_ = 0;
  std::condition_variable flush_;  // the flushing thread waits for kFlushStep more
  std::thread thread_, flusher_;
};

}  // namespace gd
