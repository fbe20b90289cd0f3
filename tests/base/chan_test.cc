#include "base/chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/writer.h"

namespace gd {
namespace {

using namespace std::chrono_literals;

TEST(Chan, ClosedQueueYieldsWhatItHoldsThenEnds) {
  Chan<int> c(3);
  ASSERT_TRUE(c.send(1));
  ASSERT_TRUE(c.send(2));
  c.close();
  EXPECT_FALSE(c.send(3));
  EXPECT_EQ(c.recv(), 1);
  EXPECT_EQ(c.recv(), 2);
  EXPECT_EQ(c.recv(), std::nullopt);
  EXPECT_TRUE(c.ended());
}

TEST(Chan, FullQueueBlocksUntilTaken) {
  Chan<int> c(1);
  ASSERT_TRUE(c.send(1));
  EXPECT_FALSE(c.trySend(2));
  std::atomic<bool> sent{false};
  std::thread t([&] { sent = c.send(2); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(c.recv(), 2);
}

TEST(Select, ReturnsTheReadyOneAndWakesOnChange) {
  Chan<int> a(1), b(1);
  Signal s;
  ASSERT_TRUE(b.send(7));
  EXPECT_EQ(select({&a, &b, &s}), 1u);
  EXPECT_EQ(b.recv(), 7);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    s.raise();
  });
  EXPECT_EQ(select({&a, &b, &s}), 2u);
  t.join();
  EXPECT_FALSE(s.raise()) << "only the first raise takes effect";
}

TEST(Writer, WriteAfterDoneOrCloseIsEofAndQueuesNothing) {
  writer<int> w(8);
  w.done.raise();
  EXPECT_TRUE(w.write(1).isEof());
  EXPECT_EQ(w.ch.size(), 0u);

  writer<int> w2(8);
  w2.ch.close();
  EXPECT_TRUE(w2.write(1).isEof());
}

TEST(Writer, WaitingWriteIsReleasedWithEofByDone) {
  writer<int> w(1);
  ASSERT_FALSE(w.write(1));
  Error result;
  std::thread t([&] { result = w.write(2); });
  std::this_thread::sleep_for(20ms);
  w.done.raise();
  t.join();
  EXPECT_TRUE(result.isEof());
  EXPECT_EQ(w.ch.size(), 1u);
}

}  // namespace
}  // namespace gd
