// The SCTP unit: our checksum must equal usrsctp's own, since peers that
// verify it (browsers) drop packets whose CRC32c is wrong; and two
// associations joined in memory: on a wire that may drop large packets they
// find the largest packets it carries and never send larger ones for good,
// and on a long wire a window cut for a random loss is given back, one cut
// by a timeout is not.
#include "impl/sctp.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "impl/sctp_chunks.h"

namespace rtc {
namespace {

TEST(SctpChecksumTest, MatchesUsrsctpForManySizes) {
  std::mt19937 random(42);
  for (size_t size : {12u, 13u, 16u, 20u, 28u, 100u, 1199u, 1200u, 1201u}) {
    std::vector<unsigned char> packet(size);
    for (auto& b : packet) b = static_cast<unsigned char>(random());
    std::vector<unsigned char> zeroed = packet;
    std::memset(zeroed.data() + 8, 0, 4);
    const uint32_t expected = usrsctp_crc32c(zeroed.data(), zeroed.size());
    // The current contents of the checksum field must not matter.
    EXPECT_EQ(sctpChecksum(std::as_bytes(std::span(packet))), expected) << size;
    EXPECT_EQ(sctpChecksum(std::as_bytes(std::span(zeroed))), expected) << size;
  }
}

TEST(SctpChecksumTest, KnownVector) {
  // RFC 3720 B.4: 32 bytes of zeros give CRC32c 0x8a9136aa; stored on the
  // wire as aa 36 91 8a. Header bytes 8..11 are zero here anyway.
  std::vector<std::byte> zeros(32);
  const uint32_t sum = sctpChecksum(zeros);
  unsigned char wire[4];
  std::memcpy(wire, &sum, 4);
  EXPECT_EQ(wire[0], 0xaa);
  EXPECT_EQ(wire[1], 0x36);
  EXPECT_EQ(wire[2], 0x91);
  EXPECT_EQ(wire[3], 0x8a);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one end sent: when, how large, and whether it was a probe (a
// packet that starts with a HEARTBEAT) or carried DATA.
struct Sent {
  Clock::time_point at;
  size_t size;
  bool probe, data;
};

// What the wire does to packets besides carrying them.
struct Line {
  size_t maxPacket = 65535;                // larger ones are dropped
  Clock::duration delay{};                 // one way
  size_t dropEvery = 0;                    // every nth DATA packet of the sender is lost
  Clock::duration blackoutAfter{}, blackoutFor{};  // from the wire's start, all is lost
  // The sender's packets pass a bottleneck of this many bytes per second
  // (0: none) with a drop-tail queue of `queueBytes`.
  double rate = 0;
  size_t queueBytes = 0;
};

// Two associations in one process. Packets go through queues that the test
// thread empties, so no end calls into usrsctp from inside a callback.
class Wire {
 public:
  explicit Wire(size_t maxPacket) : Wire(Line{maxPacket}) {}
  explicit Wire(const Line& line) : line_(line), start_(Clock::now()) {
    for (int end = 0; end < 2; ++end) {
      SctpTransport::Callbacks callbacks;
      callbacks.sendPacket = [this, end](std::span<const std::byte> p) { carry(end, p); };
      callbacks.message = [this, end](uint16_t, uint32_t, std::span<const std::byte> m) {
        if (end == 1) received_.emplace_back(m.begin(), m.end());
      };
      auto t = UsrsctpTransport::create(5000, 5000, kPeerSilenceTimeout / 6, std::move(callbacks));
      EXPECT_TRUE(t.ok());
      ends_[end] = std::move(t.value());
    }
    for (auto& t : ends_) EXPECT_FALSE(t->connect());
  }

  // Delivers what is due; true if there was anything.
  bool pump() {
    std::vector<Packet> now;
    {
      std::lock_guard lock(mutex_);
      const auto t = Clock::now();
      while (!queue_.empty() && queue_.front().due <= t) {
        now.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    for (auto& p : now) ends_[p.to]->handlePacket(p.bytes);
    return !now.empty();
  }

  SctpTransport& sender() { return *ends_[0]; }
  // From `from` for `length`, what the path carries is held, and delivered
  // when the pause ends.
  void pause(Clock::time_point from, Clock::duration length) {
    std::lock_guard lock(mutex_);
    pauseFrom_ = from;
    pauseUntil_ = from + length;
  }
  size_t overflows() {
    std::lock_guard lock(mutex_);
    return overflows_;
  }
  const std::vector<std::vector<std::byte>>& received() const { return received_; }
  std::vector<Sent> sentBySender() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  struct Packet {
    Clock::time_point due;
    int to;
    std::vector<std::byte> bytes;
  };

  void carry(int from, std::span<const std::byte> p) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    bool lost = p.size() > line_.maxPacket;
    if (now - start_ >= line_.blackoutAfter && now - start_ < line_.blackoutAfter + line_.blackoutFor)
      lost = true;
    if (from == 0) {
      bool data = false;
      sctp::forEachChunk(p, [&](uint8_t type, std::span<const std::byte>) { data |= type == sctp::kData; });
      const bool probe = p.size() > sctp::kCommonHeader && uint8_t(p[sctp::kCommonHeader]) == sctp::kHeartbeat;
      sent_.push_back({now, p.size(), probe, data});
      if (data && line_.dropEvery && ++dataSent_ % line_.dropEvery == 0) lost = true;
    }
    Clock::time_point due = now + line_.delay;
    if (now >= pauseFrom_ && now < pauseUntil_) due = std::max(due, pauseUntil_);
    if (from == 0 && line_.rate > 0 && !lost) {
      const auto perByte = std::chrono::duration<double>(1 / line_.rate);
      const auto queued = busyUntil_ > now ? (busyUntil_ - now) / perByte : 0.0;
      if (queued + double(p.size()) > double(line_.queueBytes)) {
        lost = true;
        ++overflows_;
      } else {
        busyUntil_ = std::max(busyUntil_, now) +
                     std::chrono::duration_cast<Clock::duration>(perByte * double(p.size()));
        due = busyUntil_ + line_.delay;
      }
    }
    // One queue for both ends: a packet that passed the bottleneck is due
    // after all that went before.
    if (!queue_.empty()) due = std::max(due, queue_.back().due);
    if (!lost) queue_.push_back({due, 1 - from, std::vector<std::byte>(p.begin(), p.end())});
  }

  const Line line_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::deque<Packet> queue_;  // guarded by mutex_; in order of `due`
  size_t dataSent_ = 0;       // guarded by mutex_
  Clock::time_point busyUntil_{};  // guarded by mutex_: the bottleneck has sent all it holds
  size_t overflows_ = 0;           // guarded by mutex_: packets the bottleneck's queue dropped
  Clock::time_point pauseFrom_{}, pauseUntil_{};  // guarded by mutex_
  std::vector<Sent> sent_;                                    // guarded by mutex_
  std::vector<std::vector<std::byte>> received_;              // on the test thread
  // Last: their ABORTs on the way out still pass through carry().
  std::unique_ptr<SctpTransport> ends_[2];
};

// Every 100 ms for `ticks` times, sends messages of the sizes in `burst`
// (the probe only settles on a packet from the peer, so the flow must last
// past its last wait), and returns once the receiver has them all, or after
// a deadline that only stops a hang.
void transfer(Wire& wire, int ticks, const std::vector<size_t>& burst) {
  std::vector<std::vector<std::byte>> messages;
  std::mt19937 random(7);
  for (int i = 0; i < ticks; ++i)
    for (size_t size : burst) {
      messages.emplace_back(size);
      for (auto& b : messages.back()) b = std::byte(random());
    }
  const auto start = Clock::now();
  size_t next = 0, offset = 0;
  while (wire.received().size() < messages.size() && Clock::now() - start < std::chrono::seconds(60)) {
    const size_t due = std::min(messages.size(), burst.size() * size_t(1 + (Clock::now() - start) / 100ms));
    while (next < due) {
      const auto& m = messages[next];
      const size_t part = std::min(SctpTransport::kMaxPart, m.size() - offset);
      const ptrdiff_t n = wire.sender().send(1, 53, std::span(m).subspan(offset, part), offset + part == m.size());
      ASSERT_GE(n, 0);
      if (n == 0) break;  // no room: after the peer's next SACK
      offset += size_t(n);
      if (offset == m.size()) {
        ++next;
        offset = 0;
      }
    }
    if (!wire.pump()) std::this_thread::sleep_for(200us);
  }
  ASSERT_EQ(wire.received().size(), messages.size());
  EXPECT_TRUE(wire.received() == messages);
}

TEST(SctpMtuTest, PacketsGrowToTheProbedSizeWhereThePathCarriesThem) {
  Wire wire(65535);
  // Messages of whole chunks: each packet full.
  transfer(wire, 45, {(MtuProbe::kProbed - 28) * 12});
  size_t probes = 0, largest = 0;
  for (const Sent& s : wire.sentBySender()) {
    probes += s.probe;
    if (s.data) largest = std::max(largest, s.size);
  }
  EXPECT_EQ(probes, 1u);
  EXPECT_EQ(largest, MtuProbe::kProbed);
}

TEST(SctpMtuTest, PacketsStayAtTheBaseWhereLargerOnesAreLost) {
  // Between the base and the probed size: a tunnel's smaller MTU.
  Wire wire(1250);
  // Small messages sent faster than the window takes them: usrsctp bundles
  // them into packets as large as the MTU it has.
  transfer(wire, 60, std::vector<size_t>(40, 300));
  const std::vector<Sent> sent = wire.sentBySender();
  std::vector<Clock::time_point> probes;
  for (const Sent& s : sent)
    if (s.probe) probes.push_back(s.at);
  ASSERT_EQ(probes.size(), size_t(MtuProbe::kMaxProbes));
  // No packet larger than the base, before the probe gave up (usrsctp's
  // larger bundles are split) or after (its MTU is the base). The probe
  // gives up on the first packet in after its last wait.
  const auto settled = probes.back() + MtuProbe::kWait + 100ms;
  size_t after = 0, larger = 0;
  for (const Sent& s : sent) {
    if (!s.data) continue;
    after += s.at >= settled;
    larger += s.size > MtuProbe::kBase;
  }
  EXPECT_GT(after, 0u);
  EXPECT_EQ(larger, 0u);
}

// Collects the diagnostic log while it lives.
class Log {
 public:
  Log() {
    setDiagnosticLog([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~Log() { setDiagnosticLog(nullptr); }

  // The windows the ends gave back, as their end lines (abort()) say: all,
  // or those a timeout had cut.
  uint64_t undone() { return endCount(" undone "); }
  uint64_t timeoutsUndone() { return endCount(" after-timeout "); }

 private:
  static uint64_t field(const std::string& line, const std::string& name) {
    const size_t at = line.find(name);
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size()));
  }
  uint64_t endCount(const std::string& name) {
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const std::string& line : lines_)
      if (line.find("sctp end: ") != std::string::npos) total += field(line, name);
    return total;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// usrsctp's counts for the whole process so far.
sctpstat counts() {
  sctpstat st{};
  usrsctp_get_stat(&st);
  return st;
}

// A 40 ms round trip, which the window rules need, and more to send than a
// small window carries.
constexpr auto kLongDelay = 20ms;
const std::vector<size_t> kFullBurst(4, SctpTransport::kMaxPart);

TEST(SctpWindowTest, AWindowCutForARandomLossIsGivenBack) {
  Log log;
  Line line;
  line.delay = kLongDelay;
  line.dropEvery = 100;
  Wire wire(line);
  transfer(wire, 20, kFullBurst);
  wire.sender().abort();
  EXPECT_GT(log.undone(), 0u);
}

TEST(SctpWindowTest, AWindowCutWhereAQueueOverflowsIsNotGivenBack) {
  // A bottleneck slower than the sender, with a queue of one
  // bandwidth-delay product: its losses come with the RTT doubled.
  Log log;
  Line line;
  line.delay = kLongDelay;
  line.rate = 2 * 1024 * 1024;
  line.queueBytes = size_t(line.rate * 0.04);
  Wire wire(line);
  transfer(wire, 20, kFullBurst);
  wire.sender().abort();
  EXPECT_GT(wire.overflows(), 0u);
  EXPECT_EQ(log.undone(), 0u);
}

TEST(SctpWindowTest, AWindowCutByATimeoutIsNotGivenBack) {
  // Everything is lost for longer than the retransmission timeout: the
  // window falls to one packet, which must not be undone when the path
  // comes back, whatever the RTT says.
  Log log;
  Line line;
  line.delay = kLongDelay;
  line.blackoutAfter = 1s;
  line.blackoutFor = 1500ms;
  Wire wire(line);
  transfer(wire, 30, kFullBurst);
  wire.sender().abort();
  EXPECT_EQ(log.undone(), 0u);
  EXPECT_EQ(log.timeoutsUndone(), 0u);
}

TEST(SctpWindowTest, AWindowCutByATimeoutThatWasNotDueIsGivenBack) {
  // usrsctp's timer runs from the first DATA chunk on, and while
  // acknowledgements come it is not restarted (see kMinRto in sctp.cc).
  // Once it has fired (without cause: nothing is lost), its RTO is doubled
  // and it fires again 2 s later. The path pauses (holds all it carries)
  // from 1.6 s to 2.4 s after the first firing: the second falls in the
  // pause, with the acknowledgement standing still for less than the
  // smallest RTO, and cuts the window to one packet, where a timer
  // restarted by each acknowledgement would not have fired.
  Log log;
  Line line;
  line.delay = 50ms;
  Wire wire(line);
  const sctpstat before = counts();
  std::thread watch([&] {
    const auto deadline = Clock::now() + 5s;
    while (counts().sctps_timodata == before.sctps_timodata && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    wire.pause(Clock::now() + 1600ms, 800ms);
  });
  transfer(wire, 45, std::vector<size_t>(16, SctpTransport::kMaxPart));
  watch.join();
  wire.sender().abort();
  // Only a firing that marked chunks cuts the window.
  if (counts().sctps_markedretrans == before.sctps_markedretrans)
    GTEST_SKIP() << "the timer did not fire in the pause (usrsctp may restart it now)";
  EXPECT_GT(log.timeoutsUndone(), 0u);
}

}  // namespace
}  // namespace rtc
