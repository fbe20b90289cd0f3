// Path MTU discovery on a simulated clock: a path that carries packets up
// to some size (which may change on the way), answers probes after an RTT
// and may lose some of them; the search must settle at the largest size
// the path carries within a step, and never above it.
#include "sctp/pmtu.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time() + 1h;

struct Sim {
  PmtuSearch search;
  Time now = kStart;
  Duration rtt = 20ms;
  size_t path = 0;  // the largest packet the path takes now
  std::function<bool(int)> lost = [](int) { return false; };  // the n-th probe (from 0)
  std::vector<size_t> probes;  // every size sent, in order
  std::vector<size_t> sizes;   // every size packets were allowed, in order

  explicit Sim(const PmtuSearch::Settings& s) : search(s) {}

  // Runs until `until`: sends what is due, answers what gets through.
  void run(Time until) {
    Time answerAt = Time::max();
    size_t answered = 0;
    for (;;) {
      if (const size_t size = search.probeDue()) {
        search.onProbeSent(now, 0ms);
        const int n = int(probes.size());
        probes.push_back(size);
        if (size <= path && !lost(n)) {
          answerAt = now + rtt;
          answered = size;
        }
        continue;
      }
      const Time next = std::min(answerAt, search.nextTimeout());
      if (next > until) break;
      now = next;
      if (answerAt <= now) {
        answerAt = Time::max();
        search.onProbeAcked(answered, now);
      }
      if (search.nextTimeout() <= now) search.onTimeout(now);
      if (sizes.empty() || sizes.back() != search.mtu()) sizes.push_back(search.mtu());
    }
    now = until;
  }
};

PmtuSearch::Settings settings() {
  PmtuSearch::Settings s;
  s.base = 1200;
  s.max = 9000;
  return s;
}

struct Case {
  const char* name;
  size_t limit;    // the local side's
  size_t carries;  // the path's
  double lossShare = 0;  // every n-th probe lost, n = 1 / share (0: none)
  size_t lowest, highest;  // where the search must settle
};

TEST(PmtuSearchTest, SettlesAtWhatThePathCarries) {
  const Case cases[] = {
      {"the local limit is the path's", 1472, 1472, 0, 1472, 1472},
      {"the path carries more than the settings allow", 65000, 65000, 0, 9000, 9000},
      {"a tunnel below the interface", 9000, 1400, 0, 1400 - 32, 1400},
      {"jumbo frames", 9000, 8972, 0, 8972 - 32, 8972},
      {"nothing above the base", 9000, 1200, 0, 1200, 1200},
      {"a limit at the base: no search", 1200, 9000, 0, 1200, 1200},
      {"a third of the probes lost", 9000, 1400, 1.0 / 3, 1400 - 32, 1400},
      {"every other probe lost", 9000, 4000, 0.5, 4000 - 32, 4000},
  };
  for (const Case& c : cases) {
    Sim sim(settings());
    sim.path = c.carries;
    if (c.lossShare > 0)
      sim.lost = [period = int(1 / c.lossShare + 0.5)](int n) { return n % period == 0; };
    sim.search.start(c.limit, sim.now);
    sim.run(kStart + 20s);
    EXPECT_GE(sim.search.mtu(), c.lowest) << c.name;
    EXPECT_LE(sim.search.mtu(), c.highest) << c.name;
    EXPECT_NE(sim.search.state(), PmtuSearch::State::Searching) << c.name;
    for (size_t p : sim.probes) EXPECT_LE(p, std::min<size_t>(c.limit, 9000)) << c.name;
  }
}

TEST(PmtuSearchTest, StaysAtTheBaseWhenNoProbeIsAnswered) {
  Sim sim(settings());
  sim.path = 9000;
  sim.lost = [](int) { return true; };
  sim.search.start(9000, sim.now);
  sim.run(kStart + 60s);
  EXPECT_EQ(sim.search.mtu(), 1200u);
  // Each size is given up after its probes: the search ends, and runs
  // again only after the raise interval.
  EXPECT_LE(sim.probes.size(), 3u * 2 * 9);
  EXPECT_GE(sim.probes.size(), 3u * 2);
}

TEST(PmtuSearchTest, ABlackHoleAfterRaisingFallsBackToTheBase) {
  Sim sim(settings());
  sim.path = 9000;
  sim.search.start(9000, sim.now);
  sim.run(kStart + 1s);
  ASSERT_EQ(sim.search.mtu(), 9000u);

  // The path shrinks; the data sent at 9000 is lost until its timer fires.
  sim.path = 1400;
  sim.run(sim.now + 1s);
  EXPECT_EQ(sim.search.mtu(), 9000u);  // nothing tells it yet
  sim.search.onRetransmitTimeout(sim.now);
  sim.sizes = {sim.search.mtu()};
  sim.run(sim.now + 5s);
  // Once the current size has failed, packets are of the base size until
  // a larger one is confirmed.
  ASSERT_GE(sim.sizes.size(), 2u);
  EXPECT_EQ(sim.sizes[1], 1200u);
  EXPECT_GE(sim.search.mtu(), 1400u - 32);
  EXPECT_LE(sim.search.mtu(), 1400u);
  // The size that failed is not tried again before the raise interval.
  const size_t before = sim.probes.size();
  sim.run(sim.now + 20s);
  EXPECT_EQ(sim.probes.size(), before);
}

TEST(PmtuSearchTest, ATimeoutOnAPathThatStillCarriesTheSizeKeepsIt) {
  Sim sim(settings());
  sim.path = 4000;
  sim.search.start(9000, sim.now);
  sim.run(kStart + 5s);
  const size_t settled = sim.search.mtu();
  ASSERT_GT(settled, 4000u - 32);
  sim.search.onRetransmitTimeout(sim.now);
  EXPECT_EQ(sim.search.state(), PmtuSearch::State::Confirming);
  EXPECT_EQ(sim.search.probeDue(), settled);
  sim.run(sim.now + 5s);
  EXPECT_EQ(sim.search.mtu(), settled);
}

TEST(PmtuSearchTest, ThePathIsSearchedAgainAfterTheRaiseInterval) {
  Sim sim(settings());
  sim.path = 1400;
  sim.search.start(9000, sim.now);
  sim.run(kStart + 5s);
  ASSERT_LE(sim.search.mtu(), 1400u);
  sim.path = 9000;
  sim.run(sim.now + settings().raiseInterval - 6s);
  EXPECT_LE(sim.search.mtu(), 1400u);
  sim.run(sim.now + 10s);
  EXPECT_EQ(sim.search.mtu(), 9000u);
}

TEST(PmtuSearchTest, AnAnswerForAnotherSizeIsIgnored) {
  Sim sim(settings());
  sim.search.start(9000, sim.now);
  ASSERT_EQ(sim.search.probeDue(), 9000u);
  sim.search.onProbeSent(sim.now, 0ms);
  sim.search.onProbeAcked(5000, sim.now + 10ms);
  EXPECT_EQ(sim.search.mtu(), 1200u);
  sim.search.onProbeAcked(9000, sim.now + 20ms);
  EXPECT_EQ(sim.search.mtu(), 9000u);
}

}  // namespace
}  // namespace rtc::sctp
