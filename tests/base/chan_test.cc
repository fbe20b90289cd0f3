#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// A taken item wakes one waiting sender, not all: no free place may stay
// unused while senders wait, also when the woken one leaves without
// sending (its stop raised) or had a wake pending already. A lost wake
// shows as a sender that never returns.
TEST(Chan, ManySendersOnAFullQueueAllGetThrough) {
  Chan<int> c(2);
  Signal stop;
  constexpr int kSenders = 64;
  std::atomic<int> sent{0}, stopped{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      auto r = c.sendUnless(i, i % 4 == 0 ? &stop : nullptr);
      (r == Chan<int>::SendResult::Sent ? sent : stopped)++;
    });
  }
  std::this_thread::sleep_for(20ms);
  int taken = 0;
  for (int i = 0; i < 10; ++i, ++taken) ASSERT_TRUE(c.recv());
  stop.raise();  // the stoppable senders still waiting leave; their wakes pass on
  while (sent.load() + stopped.load() < kSenders || c.size() > 0) {
    if (c.tryRecv()) ++taken;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(taken, sent.load());
  EXPECT_EQ(sent.load() + stopped.load(), kSenders);
  EXPECT_LE(stopped.load(), kSenders / 4);
}

TEST(Chan, CloseReleasesEveryWaitingSender) {
  Chan<int> c(1);
  ASSERT_TRUE(c.send(0));
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([&] { refused += c.send(1) ? 0 : 1; });
  std::this_thread::sleep_for(20ms);
  c.close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(c.recv(), 0) << "a closed queue still yields what it holds";
}

TEST(Select, UntilADeadline) {
  Chan<int> a(1);
  Signal s;
  auto soon = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(selectUntil({&a, &s}, soon), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    a.trySend(1);
  });
  EXPECT_EQ(selectUntil({&a, &s}, std::chrono::steady_clock::now() + 60s), 0u);
  t.join();
  s.raise();
  EXPECT_TRUE(selectUntil({&a, &s}, std::chrono::steady_clock::now()).has_value())
      << "a ready one is taken even at the deadline";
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
