// Loss recovery and congestion control of one association's path: a few
// direct cases of the scoreboard and the timers, then a table of paths
// simulated on a made-up clock (a bottleneck with a drop-tail queue, a
// delay, random loss, reordering, blackouts, stalls) that a PathControl
// and a plain receiver transfer a few thousand chunks across.
#include "sctp/path_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <queue>
#include <vector>

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time() + 1s;
constexpr size_t kChunk = 1200;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// --- the simulated path

struct Path {
  double mbps = 100;                // the bottleneck's rate
  Duration rtt = 50ms;              // without queueing, half each way
  size_t queue = SIZE_MAX;          // packets the bottleneck holds at most
  double loss = 0;                  // random loss, each way of the data
  double reorder = 0;               // share of packets held back...
  Duration reorderBy = 0ms;         // ...this much longer
  Duration blackoutAt = -1ms;       // everything lost, both ways, from...
  Duration blackoutFor = 0ms;       // ...for this long
  Duration stallAt = 0ms;           // the bottleneck stops sending (and
  Duration stallEvery = 0ms;        // keeps its queue) from stallAt on, this
  Duration stallFor = 0ms;          // often, this long
  int dropTail = 0;                 // the last chunks' first copies are lost (probes pass)
  Duration readEvery = 0ms;         // the receiver takes packets in only this
                                    // often, all that came at once (a busy host)
  int chunks = 3000;
  // The application hands over its first appChunks at appMbps only (the
  // sender is short of data), then the rest at once.
  int appChunks = 0;
  double appMbps = 0;
  int rateFrom = -1;                // the rate counts from this chunk's arrival (-1: 20 %)
  // A SACK reports at most this many gap blocks, the lowest (0: all).
  size_t maxGapBlocks = 0;
  // The sender reads its SACKs in batches, at multiples of this (0: as
  // they come), as an event loop busy with sending does.
  Duration sackBatch = 0ms;
};

struct Result {
  double rate = 0;         // Mbit/s from rateFrom chunks arrived to the end
  Duration elapsed{0};     // until the sender saw the last chunk acknowledged
  Duration tail{0};        // from the last new chunk's leaving to then
  int roundsToRate = -1;   // RTTs until one delivered at 90 % of the link
  double goodput = 0;      // Mbit/s over the whole transfer
  int drops = 0;           // at the bottleneck's queue
  int randomDrops = 0;
  int resent = 0;          // chunks sent again
  int duplicates = 0;      // copies the receiver had already
  int probes = 0, timeouts = 0;
  std::vector<Duration> timeoutAt;  // since the start
  Duration queueDelay{0};  // mean, from rateFrom on
  uint64_t heavyLossRounds = 0;
  bool done = false;
};

// Deterministic and the same everywhere (unlike the standard
// distributions).
struct Random {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  double next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return double(s >> 11) / double(1ull << 53);
  }
};

class Simulation {
 public:
  Simulation(const Path& path, const PathSettings& settings, uint32_t firstTsn)
      : p_(path), pc_(settings, firstTsn), first_(firstTsn),
        rateFromChunk_(path.rateFrom >= 0 ? path.rateFrom : path.chunks / 5),
        have_(size_t(path.chunks), false) {}

  Result run() {
    const Duration limit = 120s;
    wake(kStart);
    while (!events_.empty()) {
      const Event ev = events_.top();
      events_.pop();
      now_ = ev.at;
      if (now_ - kStart > limit) break;
      switch (ev.kind) {
        case Kind::Wake: break;
        case Kind::Arrive: arrive(ev.tsn, ev.immediate); break;
        case Kind::DelayedAck:
          if (ev.tsn == ackTimerId_ && unacked_ > 0) sendSack();
          break;
        case Kind::Sack: {
          const Sack& s = sacks_[ev.tsn];
          pc_.onSack(s.cum, s.gaps, now_, lost_);
          queueLost();
          if (pc_.cumulativeAck() == first_ + uint32_t(p_.chunks) - 1) {
            r_.done = true;
            r_.elapsed = now_ - kStart;
            r_.tail = now_ - lastNew_;
            r_.goodput = double(p_.chunks) * kChunk * 8 / 1e6 / seconds(r_.elapsed);
            finish();
            return r_;
          }
          break;
        }
      }
      pump();
    }
    finish();
    return r_;
  }

 private:
  enum class Kind { Wake, Arrive, DelayedAck, Sack };
  struct Event {
    Time at;
    uint64_t order;
    Kind kind;
    uint32_t tsn;  // Arrive: the chunk; Sack: index into sacks_; DelayedAck: timer id
    bool immediate;  // Arrive: the chunk asks for a SACK at once
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  struct Sack {
    uint32_t cum;
    std::vector<TsnRange> gaps;
  };

  void push(Time at, Kind kind, uint32_t tsn, bool immediate = false) {
    events_.push(Event{at, order_++, kind, tsn, immediate});
  }
  void wake(Time at) {
    if (at < wakeAt_ || wakeAt_ <= now_) {
      wakeAt_ = at;
      push(at, Kind::Wake, 0);
    }
  }
  bool inBlackout(Time t) const {
    return p_.blackoutAt >= 0ms && t >= kStart + p_.blackoutAt &&
           t < kStart + p_.blackoutAt + p_.blackoutFor;
  }

  // The sender: timers first, then as much as the window and the pacing
  // allow, resent chunks before new ones.
  void pump() {
    while (pc_.nextTimeout() <= now_) {
      const auto t = pc_.onTimeout(now_, lost_);
      if (t == PathControl::Timeout::Probe) {
        ++r_.probes;
        probe_ = true;
      } else if (t == PathControl::Timeout::Retransmit) {
        ++r_.timeouts;
        r_.timeoutAt.push_back(now_ - kStart);
      }
      queueLost();
    }
    for (;;) {
      while (!resend_.empty() && !pc_.isLost(resend_.front())) resend_.pop_front();
      uint32_t tsn;
      if (!resend_.empty()) {
        tsn = resend_.front();
      } else if (next_ < available()) {
        tsn = first_ + uint32_t(next_);
      } else if (next_ < p_.chunks && !probe_) {
        if (pc_.allowance() >= kChunk) pc_.onApplicationLimited();
        wake(availableAt(next_));
        break;
      } else if (probe_ && next_ > 0 && pc_.cumulativeAck() != first_ + uint32_t(next_ - 1)) {
        tsn = pc_.probeTsn();
      } else {
        probe_ = false;
        break;
      }
      if (pc_.allowance() < kChunk) break;
      if (pc_.nextSendTime() > now_) {
        wake(pc_.nextSendTime());
        break;
      }
      const bool fresh = tsn == first_ + uint32_t(next_);
      // A probe, and the last chunk before the sender runs dry, ask for a
      // SACK at once (the I bit): no delayed SACK holds up the tail.
      const bool probe = probe_;
      const bool immediate = probe || (fresh && next_ + 1 == p_.chunks);
      probe_ = false;
      if (fresh) {
        ++next_;
        lastNew_ = now_;
      } else {
        ++r_.resent;
        if (!resend_.empty() && resend_.front() == tsn) resend_.pop_front();
      }
      pc_.onSent(tsn, kChunk, now_);
      transmit(tsn, fresh, probe, immediate);
    }
    if (pc_.nextTimeout() != Time::max()) wake(pc_.nextTimeout());
  }

  // Chunks the application has handed over by now, and when chunk i comes
  // (one every appInterval(), in whole nanoseconds so both agree).
  Duration appInterval() const {
    return std::chrono::nanoseconds(int64_t(kChunk * 8 * 1e9 / (p_.appMbps * 1e6)));
  }
  int available() const {
    if (p_.appChunks == 0) return p_.chunks;
    const int n = int((now_ - kStart) / appInterval()) + 1;
    return n >= p_.appChunks ? p_.chunks : n;
  }
  Time availableAt(int i) const { return kStart + i * appInterval(); }

  void queueLost() {
    resend_.insert(resend_.end(), lost_.begin(), lost_.end());
    lost_.clear();
  }

  // The bottleneck: random loss, then the drop-tail queue, then the wire.
  void transmit(uint32_t tsn, bool fresh, bool probe, bool immediate) {
    const uint32_t i = tsn - first_;
    if (inBlackout(now_)) return;
    if (fresh && !probe && int(i) >= p_.chunks - p_.dropTail) return;
    if (rng_.next() < p_.loss) {
      ++r_.randomDrops;
      return;
    }
    while (!departures_.empty() && departures_.front() <= now_) departures_.pop_front();
    if (departures_.size() >= p_.queue) {
      ++r_.drops;
      return;
    }
    Time start = std::max(now_, linkFree_);
    if (p_.stallEvery > 0ms) {
      const Duration since = start - kStart - p_.stallAt;
      const Duration into = since % p_.stallEvery;
      if (since >= 0ms && into < p_.stallFor) start += p_.stallFor - into;
    }
    const Duration wire = std::chrono::nanoseconds(int64_t(kChunk * 8 * 1e9 / (p_.mbps * 1e6)));
    linkFree_ = start + wire;
    departures_.push_back(linkFree_);
    if (delivered_ >= rateFromChunk_) {
      queued_ += start - now_;
      ++queuedCount_;
    }
    Duration delay = p_.rtt / 2;
    if (p_.reorder > 0 && rng_.next() < p_.reorder) delay += p_.reorderBy;
    Time at = linkFree_ + delay;
    if (p_.readEvery > 0ms) at += p_.readEvery - (at - kStart) % p_.readEvery;
    push(at, Kind::Arrive, tsn, immediate);
  }

  // The receiver: a SACK at once on anything out of order or asked for,
  // else for every second chunk or after 200 ms.
  void arrive(uint32_t tsn, bool immediate) {
    const uint32_t i = tsn - first_;
    if (have_[i]) {
      ++r_.duplicates;
      sendSack();
      return;
    }
    have_[i] = true;
    arrivedAt(now_);
    const bool inOrder = i == cumIndex_ && highIndex_ <= cumIndex_;
    while (cumIndex_ < have_.size() && have_[cumIndex_]) ++cumIndex_;
    highIndex_ = std::max(highIndex_, i + 1);
    if (!inOrder || immediate || highIndex_ > cumIndex_ || ++unacked_ >= 2) {
      sendSack();
    } else {
      push(now_ + 200ms, Kind::DelayedAck, ++ackTimerId_);
    }
  }

  void sendSack() {
    unacked_ = 0;
    ++ackTimerId_;
    if (inBlackout(now_)) return;
    Sack s;
    s.cum = first_ + cumIndex_ - 1;
    for (uint32_t i = cumIndex_; i < highIndex_;) {
      if (p_.maxGapBlocks > 0 && s.gaps.size() == p_.maxGapBlocks) break;
      if (!have_[i]) {
        ++i;
        continue;
      }
      const uint32_t start = i;
      while (i < highIndex_ && have_[i]) ++i;
      s.gaps.push_back(TsnRange{first_ + start, first_ + i - 1});
    }
    sacks_.push_back(std::move(s));
    Time at = now_ + p_.rtt / 2;
    if (p_.sackBatch > 0ms) at += (p_.sackBatch - (at - kStart) % p_.sackBatch) % p_.sackBatch;
    push(at, Kind::Sack, uint32_t(sacks_.size() - 1));
  }

  // Chunks arriving (first copies): the rate from 20 % of them on, and the
  // first RTT that carried 90 % of the link.
  void arrivedAt(Time t) {
    if (++delivered_ == rateFromChunk_) rateFrom_ = t;
    const int64_t bucket = int64_t(seconds(t - kStart) / seconds(p_.rtt));
    if (bucket != bucket_) {
      bucket_ = bucket;
      inBucket_ = 0;
    }
    ++inBucket_;
    lastArrival_ = t;
    const double linkPerRtt = p_.mbps * 1e6 / 8 * seconds(p_.rtt) / kChunk;
    if (r_.roundsToRate < 0 && inBucket_ >= 0.9 * linkPerRtt) r_.roundsToRate = int(bucket) + 1;
  }

  void finish() {
    if (delivered_ > rateFromChunk_ && lastArrival_ > rateFrom_) {
      r_.rate = double(delivered_ - rateFromChunk_) * kChunk * 8 / 1e6 /
                seconds(lastArrival_ - rateFrom_);
    }
    if (queuedCount_ > 0) r_.queueDelay = queued_ / queuedCount_;
    r_.heavyLossRounds = pc_.model().heavyLossRounds();
  }

  const Path p_;
  PathControl pc_;
  const uint32_t first_;
  const int rateFromChunk_;
  Time now_ = kStart;
  Time wakeAt_ = Time::max();
  uint64_t order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  Random rng_;
  Result r_;

  // Sender.
  int next_ = 0;  // chunks sent once
  Time lastNew_ = kStart;
  bool probe_ = false;
  std::vector<uint32_t> lost_;
  std::deque<uint32_t> resend_;

  // Bottleneck.
  Time linkFree_ = kStart;
  std::deque<Time> departures_;
  Duration queued_{0};
  int64_t queuedCount_ = 0;

  // Receiver.
  std::vector<bool> have_;
  uint32_t cumIndex_ = 0, highIndex_ = 0;  // first missing; one past the highest
  int unacked_ = 0;
  uint32_t ackTimerId_ = 0;
  std::vector<Sack> sacks_;
  int delivered_ = 0;
  Time rateFrom_ = kStart, lastArrival_ = kStart;
  int64_t bucket_ = -1;
  int inBucket_ = 0;
};

Result simulate(const Path& path, const PathSettings& settings = {}) {
  // The TSNs wrap a quarter of the way through.
  return Simulation(path, settings, 0u - uint32_t(path.chunks / 4)).run();
}

void print(const char* name, const Path& p, const Result& r) {
  std::printf("%-24s %6.1f (%6.1f) of %5.1f Mbit/s  %6.3f s  rounds %3d  drops %4d+%-4d  resent %4d  dup %3d"
              "  probes %2d  timeouts %d  queue %5.1f ms  heavy %llu\n",
              name, r.rate, r.goodput, p.mbps, seconds(r.elapsed), r.roundsToRate, r.drops, r.randomDrops,
              r.resent, r.duplicates, r.probes, r.timeouts, seconds(r.queueDelay) * 1e3,
              (unsigned long long)r.heavyLossRounds);
}

// --- direct cases

TEST(PathControlTest, GapAckedChunksLeaveFlightAndStayKnownUntilCumulative) {
  for (uint32_t first : {1u, 0xfffffffeu}) {  // also across the TSN wrap
    PathControl pc(PathSettings{}, first);
    for (uint32_t i = 0; i < 6; ++i) pc.onSent(first + i, 1000, kStart);
    EXPECT_EQ(pc.inFlight(), 6000u);
    std::vector<uint32_t> lost;
    const TsnRange gap{first + 2, first + 3};
    pc.onSack(first, std::span(&gap, 1), kStart + 10ms, lost);
    EXPECT_EQ(pc.cumulativeAck(), first);
    EXPECT_EQ(pc.inFlight(), 3000u);
    pc.onSack(first + 3, {}, kStart + 11ms, lost);
    EXPECT_EQ(pc.cumulativeAck(), first + 3);
    EXPECT_EQ(pc.inFlight(), 2000u);
    EXPECT_TRUE(lost.empty());
  }
}

// The initial window leaves paced, its first packet included: evenly over
// the RTT (the default, or the handshake's) divided by Startup's gain, with
// no burst at the start.
TEST(PathControlTest, PacesTheFirstFlight) {
  for (const Duration handshake : {Duration(0), Duration(50ms)}) {
    SCOPED_TRACE(seconds(handshake));
    const PathSettings s;
    PathControl pc(s, 1);
    if (handshake > 0ms) pc.onRttSample(handshake, kStart);
    const Duration rtt = handshake > 0ms ? handshake : Duration(s.initialRtt);
    const double interval = seconds(rtt) / (s.startupGain * double(s.initialWindowPackets));
    Time t = kStart;
    for (uint32_t i = 0; i < s.initialWindowPackets; ++i) {
      ASSERT_GE(pc.allowance(), s.mtu);
      t = std::max(t, pc.nextSendTime());
      EXPECT_NEAR(seconds(t - kStart), i * interval, 1e-5) << i;
      pc.onSent(1 + i, s.mtu, t);
    }
    EXPECT_LT(pc.allowance(), s.mtu);
  }
}

// Once path MTU discovery allows larger packets, the windows that count
// packets count packets of that size: after a timeout one of them may be
// sent again.
TEST(PathControlTest, ATimeoutLeavesRoomForOnePacketOfTheMtu) {
  for (const size_t mtu : {size_t(1200), size_t(9000)}) {
    PathControl pc(PathSettings{}, 1);
    pc.setMtu(mtu);
    std::vector<uint32_t> lost;
    for (uint32_t i = 0; i < 10; ++i) pc.onSent(1 + i, 1200, kStart);
    ASSERT_EQ(pc.onTimeout(kStart + pc.rto(), lost), PathControl::Timeout::Retransmit);
    EXPECT_EQ(pc.window(), mtu);
    EXPECT_GE(pc.allowance(), mtu);
  }
}

// A chunk declared lost and sent again that the receiver then reports as
// a duplicate was only late (SCTP's duplicate TSNs are RACK's DSACK): the
// loss counts as spurious and the reordering window widens, so the next
// chunk as late is waited for. The retransmission's own acknowledgement
// comes a whole RTT after it left, which alone would not show it.
TEST(PathControlTest, ADuplicateOfAResentChunkWidensTheReorderingWindow) {
  for (const bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "duplicate reported" : "no duplicate");
    PathControl pc(PathSettings{}, 1);
    std::vector<uint32_t> lost;
    for (uint32_t i = 0; i < 10; ++i) pc.onSent(1 + i, 1200, kStart + i * 1ms);
    const TsnRange above{3, 10};
    pc.onSack(0, std::span(&above, 1), kStart + 29ms, lost);  // 20 ms after 10 left
    ASSERT_EQ(lost, (std::vector<uint32_t>{1, 2}));
    pc.onSent(1, 1200, kStart + 29ms);
    pc.onSent(2, 1200, kStart + 29ms);
    const uint32_t duplicate = 1;
    if (reported) pc.onDuplicates(std::span(&duplicate, 1), kStart + 50ms);
    lost.clear();
    pc.onSack(10, {}, kStart + 50ms, lost);
    EXPECT_EQ(pc.counts().spurious, reported ? 1u : 0u);
    // Chunk 11 is overtaken by 12..20 as 1 and 2 were by 3..10, and its
    // SACK comes 4.5 ms later than theirs.
    const Time t = kStart + 60ms;
    for (uint32_t i = 0; i < 10; ++i) pc.onSent(11 + i, 1200, t + i * 1ms);
    const TsnRange later{12, 20};
    pc.onSack(10, std::span(&later, 1), t + 29ms, lost);
    EXPECT_EQ(lost.empty(), reported);
    if (reported) {
      pc.onSack(20, {}, t + 29500us, lost);
      EXPECT_TRUE(lost.empty());
    }
  }
}

// Each association has its own settings and state: one's timeouts and
// samples leave another's window, RTO and pacing as they would be alone.
TEST(PathControlTest, AssociationsShareNothing) {
  PathSettings small;
  small.initialWindowPackets = 4;
  PathControl a(small, 1), b(PathSettings{}, 1), alone(PathSettings{}, 1);
  EXPECT_EQ(a.window(), 4 * small.mtu);
  std::vector<uint32_t> lost;
  for (uint32_t i = 0; i < 4; ++i) a.onSent(1 + i, 1200, kStart);
  for (PathControl* pc : {&b, &alone}) {
    for (uint32_t i = 0; i < 10; ++i) pc->onSent(1 + i, 1200, kStart + i * 1ms);
    pc->onSack(10, {}, kStart + 30ms, lost);
  }
  // a times out twice (its RTO backs off, its window collapses) and then
  // takes an RTT sample far from b's.
  a.onTimeout(kStart + a.rto(), lost);
  a.onTimeout(kStart + 3 * small.initialRto, lost);
  a.onRttSample(400ms, kStart + 4s);
  EXPECT_EQ(b.window(), alone.window());
  EXPECT_EQ(b.rto(), alone.rto());
  EXPECT_EQ(b.smoothedRtt(), alone.smoothedRtt());
  EXPECT_EQ(b.pacingRate(), alone.pacingRate());
  EXPECT_EQ(b.nextSendTime(), alone.nextSendTime());
  EXPECT_NE(a.rto(), b.rto());
}

// An RTT sample taken while nothing of ours is queued on the path, a
// heartbeat's or that of the first chunk after a pause, shows what ProbeRtt
// waits for: it renews a smallest RTT that has expired without starting
// ProbeRtt. A ProbeRtt that the last SACKs before the pause began ends with
// a heartbeat's sample, or when data resumes after its time, so the data
// that follows goes at the window the model had.
TEST(PathControlTest, AnIdleRttSampleStandsInForProbeRtt) {
  struct Case {
    const char* name;
    bool heartbeat;  // the sample after the pause is a heartbeat's
    bool probing;    // ProbeRtt began before the pause
  };
  const Case cases[] = {
      {"a heartbeat's sample after the smallest RTT expired", true, false},
      {"a heartbeat's sample while ProbeRtt waits", true, true},
      {"data after the smallest RTT expired", false, false},
      {"data while ProbeRtt waits", false, true},
  };
  const PathSettings s;
  const Duration rtt = 50ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathControl pc(s, 1);
    pc.onRttSample(rtt, kStart);
    uint32_t next = 1;
    std::vector<uint32_t> lost;
    // 20 chunks 1 ms apart, each acknowledged an RTT after it left (the
    // first with the second when `joined`); the smallest window the flight
    // saw once under way.
    auto flight = [&](Time at, bool joined = false) {
      const uint32_t first = next;
      size_t smallest = SIZE_MAX;
      for (int i = 0; i < 20; ++i) {
        pc.onSent(next++, kChunk, at + i * 1ms);
        smallest = std::min(smallest, pc.window());
      }
      for (int i = joined ? 1 : 0; i < 20; ++i) {
        pc.onSack(first + uint32_t(i), {}, at + i * 1ms + rtt, lost);
        smallest = std::min(smallest, pc.window());
      }
      EXPECT_TRUE(lost.empty());
      EXPECT_EQ(pc.inFlight(), 0u);
      return smallest;
    };
    flight(kStart + 1s);
    const size_t window = pc.window();
    Time resume = kStart + 12s;  // the smallest RTT, of 1 s, has expired
    if (c.probing) {
      // The flight's first sample, of a chunk sent behind another, starts
      // ProbeRtt; its last SACK leaves it on.
      flight(kStart + 11500ms, true);
      ASSERT_EQ(pc.model().state(), PathModel::State::ProbeRtt);
      resume = kStart + 13s;
    }
    if (c.heartbeat) {
      pc.onRttSample(rtt + 5ms, resume);
      EXPECT_NE(pc.model().state(), PathModel::State::ProbeRtt);
      if (!c.probing) {
        EXPECT_EQ(pc.minRtt(), rtt + 5ms);
      }
      EXPECT_GE(pc.window(), window);
      resume += 1s;
    }
    EXPECT_GE(flight(resume), window);
    EXPECT_NE(pc.model().state(), PathModel::State::ProbeRtt);
  }
}

// --- the table

// What each path must give. The figures are simulated time and rates, so
// they are exact; each fails with a controller that lacks the mechanism
// the case is about.
struct Expect {
  double rate = 0;             // of the link, at least
  double goodput = 0;          // of the link over the whole transfer, at least
  int roundsToRate = INT_MAX;  // RTTs until 90 % of the link, at most
  int drops = INT_MAX;         // at the queue, at most
  int resent = INT_MAX;        // chunks sent again, at most
  int duplicates = INT_MAX;    // copies the receiver had already, at most
  int minProbes = 0;           // tail-loss probes, at least
  int minTimeouts = 0, maxTimeouts = 0;
  Duration queueDelay = Duration::max();  // mean, at most
  Duration elapsed = Duration::max();     // the whole transfer, at most
  Duration tail = Duration::max();  // last new chunk to the end, at most
  bool noHeavyLoss = false;    // no round judged congested
  bool backoff = false;        // each timeout waited twice as long as the one before
};

struct Case {
  const char* name;
  Path path;
  Expect expect;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Result r = simulate(c.path);
  print(c.name, c.path, r);
  const Expect& e = c.expect;
  ASSERT_TRUE(r.done);
  EXPECT_GE(r.rate, e.rate * c.path.mbps);
  EXPECT_GE(r.goodput, e.goodput * c.path.mbps);
  EXPECT_LE(r.roundsToRate < 0 ? INT_MAX : r.roundsToRate, e.roundsToRate);
  EXPECT_LE(r.drops, e.drops);
  EXPECT_LE(r.resent, e.resent);
  EXPECT_LE(r.duplicates, e.duplicates);
  EXPECT_GE(r.probes, e.minProbes);
  EXPECT_GE(r.timeouts, e.minTimeouts);
  EXPECT_LE(r.timeouts, e.maxTimeouts);
  EXPECT_LE(r.queueDelay, e.queueDelay);
  EXPECT_LE(r.elapsed, e.elapsed);
  EXPECT_LE(r.tail, e.tail);
  for (size_t i = 2; e.backoff && i < r.timeoutAt.size(); ++i) {
    EXPECT_GE(r.timeoutAt[i] - r.timeoutAt[i - 1], 1.9 * (r.timeoutAt[i - 1] - r.timeoutAt[i - 2]));
  }
  if (e.noHeavyLoss) {
    EXPECT_EQ(r.heavyLossRounds, 0u);
  }
}

// Paths that each take one mechanism to its limit.
TEST(PathControlTest, SimulatedPaths) {
  const Case cases[] = {
      {"clean 100 ms", {.mbps = 50, .rtt = 100ms, .chunks = 4000},
       {.rate = 0.95, .roundsToRate = 10, .drops = 0, .duplicates = 0, .noHeavyLoss = true}},
      {"1% loss 20 ms", {.mbps = 100, .rtt = 20ms, .loss = 0.01, .chunks = 4000},
       {.rate = 0.8, .duplicates = 3, .noHeavyLoss = true}},
      {"0.1% loss 50 ms", {.mbps = 40, .rtt = 50ms, .loss = 0.001, .chunks = 6000},
       {.rate = 0.8, .duplicates = 3, .noHeavyLoss = true}},
      {"one-BDP queue 50 ms", {.mbps = 100, .rtt = 50ms, .queue = 520, .chunks = 10000},
       {.rate = 0.9, .drops = 16, .duplicates = 3, .queueDelay = 12ms}},
      {"shallow queue 20 ms", {.mbps = 50, .rtt = 20ms, .queue = 8, .chunks = 4000},
       {.rate = 0.8, .drops = 320, .duplicates = 3}},
      {"reordering 50 ms",
       {.mbps = 40, .rtt = 50ms, .reorder = 0.01, .reorderBy = 5ms, .chunks = 4000},
       {.rate = 0.9, .drops = 0, .duplicates = 3, .noHeavyLoss = true}},
      {"tail loss 20 ms", {.mbps = 40, .rtt = 20ms, .dropTail = 2, .chunks = 500},
       {.duplicates = 1, .tail = 180ms}},
      {"blackout 2 s",
       {.mbps = 20, .rtt = 50ms, .blackoutAt = 500ms, .blackoutFor = 2s, .chunks = 3000},
       {.minTimeouts = 3, .maxTimeouts = 4, .noHeavyLoss = true, .backoff = true}},
      {"stalls 150 ms",
       {.mbps = 20, .rtt = 20ms, .stallEvery = 400ms, .stallFor = 150ms, .chunks = 3000},
       {.rate = 0.5, .drops = 0, .duplicates = 3}},
      // Two hosts on one machine: a short RTT at best, but each end's
      // thread wakes late, so packets are read and acknowledged in bursts.
      {"loopback, a receiver that reads every 2 ms",
       {.mbps = 2000, .rtt = 200us, .readEvery = 2ms, .chunks = 60000},
       {.rate = 0.8, .roundsToRate = 150, .drops = 0, .duplicates = 0, .noHeavyLoss = true}},
      {"short of data, then not",
       {.mbps = 50, .rtt = 50ms, .chunks = 6000, .appChunks = 2000, .appMbps = 5, .rateFrom = 2400},
       {.rate = 0.9, .drops = 0, .duplicates = 0, .noHeavyLoss = true}},
      // The path holds everything for 1 s (nothing is lost): the timeout
      // that fires is spurious, and the originals' SACKs undo it, so the
      // transfer takes the 1.64 s it takes without the hold plus the hold,
      // and nothing but the first chunk is sent twice.
      {"held 1 s, nothing lost",
       {.mbps = 20, .rtt = 50ms, .stallAt = 500ms, .stallEvery = 100s, .stallFor = 1s, .chunks = 3000},
       {.resent = 1, .duplicates = 1, .minTimeouts = 1, .maxTimeouts = 1, .elapsed = 2650ms,
        .noHeavyLoss = true}},
  };
  for (const Case& c : cases) check(c);
}

// 64 MiB (1 MiB for the overflowing receiver) across the paths a transfer
// meets, at the rates TCP reaches on them with the same machines.
TEST(PathControlTest, FullSizeTransfers) {
  constexpr int k64MiB = 56000;
  const Case cases[] = {
      // Clean paths: Startup finds the rate within a dozen rounds, ends on
      // its plateau without a drop, and the queue stays a fraction of the
      // RTT.
      // At loopback RTT the receiver's event loop reads in batches (200 us
      // of every 400 us, 2400 Mbit/s on average): the window must cover
      // the pauses, which the smallest RTT alone does not show.
      {"clean 0 ms, reads in batches, 64 MiB",
       {.mbps = 4800, .rtt = 100us, .stallEvery = 400us, .stallFor = 200us, .chunks = k64MiB},
       {.rate = 0.45, .goodput = 0.45, .drops = 0, .resent = 0, .noHeavyLoss = true}},
      // ... or the sender reads its SACKs every 1 ms (its event loop busy
      // sending): each batch delivers more than the rate times the smallest
      // RTT, and a window of two BDPs would shrink to what one batch
      // delivers (38 Mbit/s here).
      {"clean 0 ms, SACKs read each 1 ms, 64 MiB",
       {.mbps = 2400, .rtt = 100us, .chunks = k64MiB, .sackBatch = 1ms},
       {.rate = 0.95, .goodput = 0.7, .drops = 0, .resent = 0, .noHeavyLoss = true}},
      {"clean 20 ms, 64 MiB", {.mbps = 1200, .rtt = 20ms, .chunks = k64MiB},
       {.rate = 0.98, .goodput = 0.7, .roundsToRate = 12, .resent = 0, .queueDelay = 3ms,
        .noHeavyLoss = true}},
      {"clean 50 ms, 64 MiB", {.mbps = 560, .rtt = 50ms, .chunks = k64MiB},
       {.rate = 0.98, .goodput = 0.65, .roundsToRate = 12, .resent = 0, .queueDelay = 15ms,
        .noHeavyLoss = true}},
      {"clean 100 ms, 64 MiB", {.mbps = 270, .rtt = 100ms, .chunks = k64MiB},
       {.rate = 0.98, .goodput = 0.62, .roundsToRate = 12, .resent = 0, .queueDelay = 25ms,
        .noHeavyLoss = true}},
      // Random loss is not congestion: the rate stays near the link's (a
      // loss-driven control halves its window at each loss here).
      {"0.1% loss 50 ms, 64 MiB", {.mbps = 560, .rtt = 50ms, .loss = 0.001, .chunks = k64MiB},
       {.rate = 0.93, .goodput = 0.63, .noHeavyLoss = true}},
      {"1% loss 20 ms, 64 MiB", {.mbps = 1200, .rtt = 20ms, .loss = 0.01, .chunks = k64MiB},
       {.rate = 0.9, .goodput = 0.65, .noHeavyLoss = true}},
      // The receiver lists only its lowest gap blocks (16, or 4), as a SACK
      // that must fit one packet does: what lies above the last block may
      // have arrived, and is not declared lost for want of a report.
      {"1% loss 20 ms, SACKs of 16 gap blocks, 64 MiB",
       {.mbps = 1200, .rtt = 20ms, .loss = 0.01, .chunks = k64MiB, .maxGapBlocks = 16},
       {.rate = 0.5, .goodput = 0.45, .duplicates = 3, .noHeavyLoss = true}},
      {"0.1% loss 50 ms, SACKs of 4 gap blocks, 64 MiB",
       {.mbps = 560, .rtt = 50ms, .loss = 0.001, .chunks = k64MiB, .maxGapBlocks = 4},
       {.rate = 0.8, .goodput = 0.55, .duplicates = 3, .noHeavyLoss = true}},
      // With 4 blocks at 1 % loss the holes above the fourth wait until the
      // lower ones fill, and timeouts fire while SACKs keep coming: slow,
      // but no timeout is taken for a delay spike and undone, which would
      // put the unreported holes back in flight and stall the transfer.
      {"1% loss 20 ms, SACKs of 4 gap blocks, 64 MiB",
       {.mbps = 1200, .rtt = 20ms, .loss = 0.01, .chunks = k64MiB, .maxGapBlocks = 4},
       {.maxTimeouts = 12, .elapsed = 8s}},
      // 20 ms of outage (both ways) at 560 Mbit/s: the round that finds most
      // of its chunks lost caps the flight at 0.7 of what it carried, not at
      // the few chunks it delivered, and no timeout fires.
      {"outage 20 ms at 50 ms, 64 MiB",
       {.mbps = 560, .rtt = 50ms, .blackoutAt = 1200ms, .blackoutFor = 20ms, .chunks = k64MiB},
       {.rate = 0.94, .goodput = 0.64}},
      // A drop-tail queue of one BDP: the model keeps it nearly empty
      // rather than filling it, and loses a handful of chunks at most.
      {"one-BDP queue 50 ms, 64 MiB", {.mbps = 100, .rtt = 50ms, .queue = 520, .chunks = k64MiB},
       {.rate = 0.98, .goodput = 0.9, .drops = 16, .queueDelay = 4ms}},
      // 1 % held 5 ms longer: RACK's reordering window waits for them, so
      // at most the first one is resent.
      // The same queue with SACKs read every 5 ms: the bursts show room
      // the window does not need while the RTT shows the queue full; taken,
      // it would overflow the queue (721 drops).
      {"one-BDP queue 50 ms, SACKs read each 5 ms, 64 MiB",
       {.mbps = 100, .rtt = 50ms, .queue = 520, .chunks = k64MiB, .sackBatch = 5ms},
       {.rate = 0.98, .goodput = 0.9, .drops = 200}},
      {"reordering 50 ms, 64 MiB",
       {.mbps = 560, .rtt = 50ms, .reorder = 0.01, .reorderBy = 5ms, .chunks = k64MiB},
       {.rate = 0.98, .goodput = 0.65, .resent = 2, .duplicates = 2, .noHeavyLoss = true}},
      // An ordinary user's receiver: its socket holds about 180 datagrams
      // (416 KiB), a few milliseconds at these rates, and its reader is
      // away 4 ms in every 50 (its thread descheduled on a busy host), so
      // each pause overflows the socket and Startup overshoots into it.
      // Those losses repeat and come in bursts: the heavy-loss rounds
      // among them cap the flight and the rate until the next probe, so
      // fewer pauses overflow the socket, while the rate stays near what
      // the receiver takes: the rows fail both without that response and
      // with a cut so deep that the rate falls well below the receiver's.
      {"an ordinary user's receiver at 20 ms, 64 MiB",
       {.mbps = 600, .rtt = 20ms, .queue = 180, .stallEvery = 50ms, .stallFor = 4ms, .chunks = k64MiB},
       {.rate = 0.88, .goodput = 0.75, .drops = 6000, .maxTimeouts = 0}},
      {"an ordinary user's receiver at 50 ms, 64 MiB",
       {.mbps = 400, .rtt = 50ms, .queue = 180, .stallEvery = 50ms, .stallFor = 4ms, .chunks = k64MiB},
       {.rate = 0.85, .goodput = 0.65, .drops = 6000, .maxTimeouts = 0}},
      // A receiver whose socket holds six datagrams and whose reader pauses
      // 2 ms in every 5: bursts of drops, the last of them at the tail. The
      // tail-loss probe repairs the tail in a few RTTs, never a timeout.
      {"receiver overflows, last 32 KiB lost",
       {.mbps = 400, .rtt = 100us, .queue = 6, .stallEvery = 5ms, .stallFor = 2ms, .dropTail = 27,
        .chunks = 874},
       {.minProbes = 1, .elapsed = 300ms}},
      // The last flight lost, and then the last retransmission: the receiver
      // holds a gap, so the probe does not wait for a delayed SACK.
      {"receiver overflows, last flight lost",
       {.mbps = 400, .rtt = 100us, .queue = 6, .stallEvery = 5ms, .stallFor = 2ms, .dropTail = 8,
        .chunks = 874},
       {.minProbes = 1, .elapsed = 300ms}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace rtc::sctp
