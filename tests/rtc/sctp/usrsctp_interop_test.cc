// Our association against usrsctp (the other stack in the tree) in one
// process, packets handed between them directly: the handshake whichever
// starts first, messages both ways, stream resets from either side.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "impl/sctp.h"
#include "pair.h"
#include "sctp/association.h"

namespace rtc::sctp {
namespace {

using namespace test;

class Interop {
 public:
  Interop() {
    Association::Seeds seeds;
    seeds.tag = 0x0badcafe;
    seeds.initialTsn = 0xffffff00;
    seeds.cookieKey[0] = std::byte(1);
    ours_ = std::make_unique<Association>(Association::Settings{}, seeds, sink);
    SctpTransport::Callbacks c;
    c.sendPacket = [this](std::span<const std::byte> p) {
      std::lock_guard lock(mutex_);
      toOurs_.emplace_back(p.begin(), p.end());
    };
    c.message = [this](uint16_t stream, uint32_t ppid, std::span<const std::byte> d) {
      std::lock_guard lock(mutex_);
      theirMessages_.push_back({stream, ppid, std::vector<std::byte>(d.begin(), d.end())});
    };
    c.notice = [this](SctpTransport::Notice n) {
      std::lock_guard lock(mutex_);
      if (n == SctpTransport::Notice::Connected) theirsUp_ = true;
    };
    c.incomingReset = [this](uint16_t stream) {
      std::lock_guard lock(mutex_);
      theirResets_.push_back(stream);
    };
    auto t = UsrsctpTransport::create(5000, 5000, kPeerSilenceTimeout / 6, std::move(c));
    EXPECT_TRUE(t.ok());
    theirs_ = std::move(t.value());
  }
  ~Interop() {
    theirs_.reset();  // its ABORT goes into toOurs_, which is still there
  }

  Association& ours() { return *ours_; }
  SctpTransport& theirs() { return *theirs_; }

  // Passes packets and runs our timers until `done` or a deadline that only
  // stops a hang.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::deque<std::vector<std::byte>> in;
      {
        std::lock_guard lock(mutex_);
        if (doneLocked(done)) return true;
        in.swap(toOurs_);
      }
      const Time now = Clock::now();
      for (auto& p : in) ours_->receive(p, now);
      if (ours_->nextTimeout() <= now) ours_->onTimeout(now);
      feed(now);
      auto out = std::move(sink.out);
      sink.out.clear();
      for (auto& p : out) theirs_->handlePacket(p);
      if (in.empty() && out.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::lock_guard lock(mutex_);
    return doneLocked(done);
  }

  // Messages for our side to send, in parts as room allows.
  void queue(uint16_t stream, std::vector<std::byte> bytes) { outgoing_.push_back({stream, std::move(bytes), 0}); }
  // usrsctp's send: parts as the send queue gives them.
  void theirsSend(uint16_t stream, const std::vector<std::byte>& m) {
    size_t offset = 0;
    while (offset < m.size()) {
      const size_t part = std::min(SctpTransport::kMaxPart, m.size() - offset);
      const ptrdiff_t n = theirs_->send(stream, 53, std::span(m).subspan(offset, part), offset + part == m.size());
      ASSERT_GE(n, 0);
      if (n == 0) {  // no room until our SACKs come
        const auto until = Clock::now() + std::chrono::milliseconds(5);
        pump([&] { return Clock::now() >= until; });
        continue;
      }
      offset += size_t(n);
    }
  }

  bool theirsUp() {
    std::lock_guard lock(mutex_);
    return theirsUp_;
  }
  std::vector<Received> theirMessages() {
    std::lock_guard lock(mutex_);
    return theirMessages_;
  }
  std::vector<uint16_t> theirResets() {
    std::lock_guard lock(mutex_);
    return theirResets_;
  }

  End sink;

 private:
  struct Outgoing {
    uint16_t stream;
    std::vector<std::byte> bytes;
    size_t offset;
  };
  bool doneLocked(const std::function<bool()>& done) {
    mutex_.unlock();
    const bool d = done();
    mutex_.lock();
    return d;
  }
  void feed(Time now) {
    while (!outgoing_.empty()) {
      Outgoing& o = outgoing_.front();
      const size_t part = std::min<size_t>(64 * 1024, o.bytes.size() - o.offset);
      const ptrdiff_t n = ours_->send(o.stream, 53, std::span(o.bytes).subspan(o.offset, part),
                                      o.offset + part == o.bytes.size(), now);
      if (n <= 0) return;
      o.offset += size_t(n);
      if (o.offset == o.bytes.size()) outgoing_.pop_front();
    }
  }

  std::mutex mutex_;
  std::deque<std::vector<std::byte>> toOurs_;  // guarded by mutex_
  std::vector<Received> theirMessages_;       // guarded by mutex_
  std::vector<uint16_t> theirResets_;         // guarded by mutex_
  bool theirsUp_ = false;                     // guarded by mutex_
  std::deque<Outgoing> outgoing_;
  std::unique_ptr<Association> ours_;
  std::unique_ptr<SctpTransport> theirs_;
};

enum class First { Ours, Theirs, Both };

class UsrsctpInteropTest : public ::testing::TestWithParam<First> {};

void connect(Interop& i, First first) {
  const auto settle = [&] {
    const auto until = Clock::now() + std::chrono::milliseconds(20);
    i.pump([&] { return Clock::now() >= until; });
  };
  if (first == First::Ours) {
    i.ours().connect(Clock::now());
    settle();  // our INIT has reached usrsctp
  }
  ASSERT_FALSE(i.theirs().connect());
  if (first == First::Theirs) settle();
  i.ours().connect(Clock::now());  // nothing when already under way
  ASSERT_TRUE(i.pump([&] { return i.sink.connected() && i.theirsUp(); }));
}

TEST_P(UsrsctpInteropTest, HandshakeMessagesAndResetsBothWays) {
  Interop i;
  connect(i, GetParam());
  const std::vector<size_t> sizes = {1, 1200, 16384, 262144, 3};
  // Ours to usrsctp.
  std::vector<Received> expected;
  for (size_t k = 0; k < sizes.size(); ++k) {
    auto m = pattern(sizes[k], uint32_t(k));
    expected.push_back({1, 53, m});
    i.queue(1, std::move(m));
  }
  ASSERT_TRUE(i.pump([&] { return i.theirMessages().size() == expected.size(); }));
  EXPECT_TRUE(i.theirMessages() == expected);
  // usrsctp to ours.
  std::vector<Received> back;
  for (size_t k = 0; k < sizes.size(); ++k) {
    auto m = pattern(sizes[k], uint32_t(k + 10));
    back.push_back({2, 53, m});
    i.theirsSend(2, m);
  }
  ASSERT_TRUE(i.pump([&] { return i.sink.messages.size() == back.size(); }));
  EXPECT_TRUE(i.sink.messages == back);
  // We reset our stream 1; usrsctp resets its stream 2.
  i.ours().resetStream(1, Clock::now());
  ASSERT_TRUE(i.pump([&] { return !i.theirResets().empty(); }));
  EXPECT_EQ(i.theirResets(), std::vector<uint16_t>{1});
  i.theirs().resetStream(2);
  ASSERT_TRUE(i.pump([&] { return !i.sink.resets.empty(); }));
  EXPECT_EQ(i.sink.resets, std::vector<uint16_t>{2});
  // Both streams carry a new channel's messages from sequence number 0.
  i.queue(1, pattern(5000, 99));
  i.theirsSend(2, pattern(7000, 98));
  ASSERT_TRUE(i.pump([&] { return i.theirMessages().size() == expected.size() + 1 && i.sink.messages.size() == back.size() + 1; }));
  EXPECT_EQ(i.theirMessages().back().bytes, pattern(5000, 99));
  EXPECT_EQ(i.sink.messages.back().bytes, pattern(7000, 98));
}

INSTANTIATE_TEST_SUITE_P(First, UsrsctpInteropTest, ::testing::Values(First::Ours, First::Theirs, First::Both),
                         [](const auto& info) {
                           switch (info.param) {
                             case First::Ours: return std::string("OursFirst");
                             case First::Theirs: return std::string("UsrsctpFirst");
                             default: return std::string("AtOnce");
                           }
                         });

}  // namespace
}  // namespace rtc::sctp
