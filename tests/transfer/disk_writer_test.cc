#include "transfer/disk_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace gd {
namespace {

std::vector<std::byte> randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(gen());
  return v;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr int64_t kLarge = int64_t(1) << 40;  // a size that takes the writing thread

int threadCount() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

class DiskWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/disk_writer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

// Pieces of every size around the block size arrive whole and in order,
// with sync() and with close() alone writing the rest.
TEST_F(DiskWriterTest, WritesEverythingInOrder) {
  const size_t sizes[] = {1, 16384, DiskWriter::kBlockSize - 1, 1, DiskWriter::kBlockSize,
                          3 * DiskWriter::kBlockSize + 7, 40000, 0, 16385};
  for (int step = 0; step < 4; ++step) {
    const bool syncFirst = step % 2 == 0;
    const bool direct = step >= 2;  // more than the one block it expected
    SCOPED_TRACE(std::string(syncFirst ? "sync" : "close only") + (direct ? ", no thread" : ""));
    std::string path = dir_ + "/" + std::to_string(step);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::string want;
    {
      DiskWriter w(fd, path, direct ? 1 : kLarge);
      unsigned seed = 1;
      for (int round = 0; round < 3; ++round) {
        for (size_t n : sizes) {
          auto data = randomBytes(n, seed++);
          ASSERT_FALSE(w.write(data.data(), data.size()));
          want.append(reinterpret_cast<const char*>(data.data()), data.size());
        }
      }
      if (syncFirst) {
        ASSERT_FALSE(w.sync());
        EXPECT_EQ(readAll(path), want);
      }
      w.close();
      EXPECT_TRUE(w.write(reinterpret_cast<const std::byte*>("x"), 1));
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "close() leaves the file open";
    }
    EXPECT_EQ(readAll(path), want);
  }
}

// A file expected to fit in one block gets no thread, and each piece is on
// disk as soon as write() returns (a download cut short keeps what came);
// a failure is kept as with the thread.
TEST_F(DiskWriterTest, ASmallFileIsWrittenAtOnceWithoutAThread) {
  const int before = threadCount();
  std::string path = dir_ + "/small";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  DiskWriter w(fd, path, DiskWriter::kBlockSize);
  auto data = randomBytes(20000, 5);
  ASSERT_FALSE(w.write(data.data(), data.size()));
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(readAll(path), std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  ASSERT_FALSE(w.sync());
  w.close();

  int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  DiskWriter failing(full, "/dev/full", 4096);
  Error err = failing.write(data.data(), 4096);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write /dev/full: No space left on device");
  EXPECT_EQ(failing.write(data.data(), 1).text(), err.text());
  EXPECT_EQ(failing.sync().text(), err.text());
}

// The first failed write is what sync() and every later write return.
TEST_F(DiskWriterTest, KeepsTheFirstFailure) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  DiskWriter w(fd, "/dev/full", kLarge);
  auto data = randomBytes(DiskWriter::kBlockSize + 10, 7);
  ASSERT_FALSE(w.write(data.data(), data.size()));  // queued: fails later
  Error err = w.sync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write /dev/full: No space left on device");
  Error again = w.write(data.data(), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), err.text());
}

// A large file is flushed to the device while it is written, and a flush
// that fails is kept like a failed write: later writes and sync() return
// it. (A pipe takes the writes and refuses the flush.)
TEST_F(DiskWriterTest, AFlushThatFailsWhileWritingIsKept) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread drain([fd = p[0]] {
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  Error err;
  {
    DiskWriter w(p[1], "pipe", kLarge);
    auto block = randomBytes(DiskWriter::kBlockSize, 9);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int64_t sent = 0; !err && std::chrono::steady_clock::now() < deadline; sent += block.size()) {
      err = w.write(block.data(), block.size());
      // Past two steps, slowly: the flushing thread runs when it is scheduled.
      if (sent > 2 * DiskWriter::kFlushStep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(err) << "no flush failed while writing";
    EXPECT_EQ(err.text(), "sync pipe: Invalid argument");
    EXPECT_EQ(w.sync().text(), err.text());
  }
  drain.join();
}

// A disk slower than the data holds the writer back: what it has accepted
// but the disk has not taken stays within the queue's bound.
TEST_F(DiskWriterTest, MemoryStaysBoundedWhenTheDiskIsSlow) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const long pipeSize = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  const int64_t bound = (DiskWriter::kMaxQueued + 1) * DiskWriter::kBlockSize + pipeSize;
  const int64_t total = 8 << 20;
  std::atomic<int64_t> accepted{0};
  std::thread producer([&] {
    DiskWriter w(p[1], "pipe", kLarge);
    auto chunk = randomBytes(16384, 3);
    for (int64_t sent = 0; sent < total; sent += chunk.size()) {
      ASSERT_FALSE(w.write(chunk.data(), chunk.size()));
      accepted += chunk.size();
    }
    w.close();  // writes the rest, and closes the pipe: the reader sees its end
  });
  std::vector<char> buf(64 << 10);
  int64_t drained = 0, worst = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worst = std::max(worst, accepted.load() - drained);
    ssize_t n = ::read(p[0], buf.data(), buf.size());
    ASSERT_GE(n, 0);
    if (n == 0) break;
    drained += n;
  }
  producer.join();
  ::close(p[0]);
  EXPECT_EQ(drained, total);
  EXPECT_LE(worst, bound);
}

}  // namespace
}  // namespace gd
