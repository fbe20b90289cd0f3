// A file's data written in order on a thread of its own, so that the thread
// that receives the data only copies it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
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

  // Takes fd over: written from its current offset on, closed by close().
  // path is only for error texts.
  DiskWriter(int fd, std::string path);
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
  bool fullBlockLocked() const;  // with mu_ held

  int fd_;
  const std::string path_;

  std::mutex mu_;
  std::condition_variable work_;   // the writing thread waits for blocks
  std::condition_variable room_;   // the owner waits for room, or for the queue to empty
  std::deque<std::vector<std::byte>> queued_;  // the owner appends to the last one
  std::vector<std::vector<std::byte>> spare_;  // at most one
  bool busy_ = false;     // the writing thread holds a block
  bool closing_ = false;
  int syncing_ = 0;       // sync() waits: write part blocks at once
  Error failure_;
  std::thread thread_;
};

}  // namespace gd
