// The memory budget that associations share: what a share is granted, how
// room is divided among shares, and what many threads at once leave behind.
#include "sctp/budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace rtc::sctp {
namespace {

constexpr size_t K = 1024;

// One request of a share, and what it must hold afterwards.
struct Step {
  int share;
  size_t want, inUse;
  size_t held;   // expected of the share
  size_t used;   // expected of the budget
};

struct GrantCase {
  const char* name;
  size_t capacity, floor;
  std::vector<Step> steps;
};

void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class GrantTest : public testing::TestWithParam<GrantCase> {};

TEST_P(GrantTest, HoldsWhatTheRulesGrant) {
  const GrantCase& c = GetParam();
  auto budget = std::make_shared<Budget>(c.capacity, c.floor);
  std::vector<std::unique_ptr<Budget::Share>> shares;
  for (int i = 0; i < 3; ++i) shares.push_back(std::make_unique<Budget::Share>(budget));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    EXPECT_EQ(shares[s.share]->resize(s.want, s.inUse), s.held) << "step " << i;
    EXPECT_EQ(shares[s.share]->held(), s.held) << "step " << i;
    EXPECT_EQ(budget->used(), s.used) << "step " << i;
  }
  shares.clear();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(budget->pressed());
}

INSTANTIATE_TEST_SUITE_P(
    Budget, GrantTest,
    testing::Values(
        GrantCase{"AloneTakesTheWholeCapacity", 1024 * K, 64 * K,
                  {{0, 1024 * K, 0, 1024 * K, 1024 * K}, {0, 2048 * K, 0, 1024 * K, 1024 * K}}},
        GrantCase{"GivesBackWhatItNoLongerWants", 1024 * K, 64 * K,
                  {{0, 800 * K, 0, 800 * K, 800 * K}, {0, 100 * K, 0, 100 * K, 100 * K},
                   {0, 0, 0, 0, 0}}},
        GrantCase{"GrowsOnlyIntoFreeRoom", 1024 * K, 64 * K,
                  {{0, 700 * K, 0, 700 * K, 700 * K}, {1, 200 * K, 0, 200 * K, 900 * K},
                   {1, 500 * K, 0, 324 * K, 1024 * K}}},
        // The floor is granted when nothing is free, and only the floor.
        GrantCase{"TheFloorWhateverTheOthersHold", 1024 * K, 64 * K,
                  {{0, 1024 * K, 0, 1024 * K, 1024 * K}, {1, 32 * K, 0, 32 * K, 1056 * K},
                   {1, 300 * K, 0, 64 * K, 1088 * K}, {2, 300 * K, 0, 64 * K, 1152 * K}}},
        // Share 1 is starved below its fair part (512 K of two wanting);
        // share 0 gives back down to its fair part on its next request,
        // whatever it asks, then share 1 grows into the room.
        GrantCase{"AStarvedShareGetsItsFairPart", 1024 * K, 64 * K,
                  {{0, 1024 * K, 0, 1024 * K, 1024 * K}, {1, 1024 * K, 0, 64 * K, 1088 * K},
                   {0, 1024 * K, 100 * K, 512 * K, 576 * K}, {1, 1024 * K, 0, 512 * K, 1024 * K},
                   {0, 1024 * K, 0, 512 * K, 1024 * K}}},
        // Held back to what it uses, not below, while above its fair part.
        GrantCase{"KeepsWhatItUses", 1024 * K, 64 * K,
                  {{0, 1024 * K, 0, 1024 * K, 1024 * K}, {1, 1024 * K, 0, 64 * K, 1088 * K},
                   {0, 1024 * K, 900 * K, 900 * K, 964 * K}}},
        // With a third share wanting, the fair part is a third.
        GrantCase{"TheFairPartCountsTheSharesThatWant", 900 * K, 60 * K,
                  {{0, 900 * K, 0, 900 * K, 900 * K}, {1, 900 * K, 0, 60 * K, 960 * K},
                   {2, 900 * K, 0, 60 * K, 1020 * K}, {0, 900 * K, 0, 300 * K, 420 * K},
                   {1, 900 * K, 0, 300 * K, 660 * K}, {2, 900 * K, 0, 300 * K, 900 * K}}},
        // A share that wants no more than a floor is no one's competitor.
        GrantCase{"SmallSharesLeaveTheFairPartWhole", 1024 * K, 64 * K,
                  {{1, 64 * K, 0, 64 * K, 64 * K}, {2, 10 * K, 0, 10 * K, 74 * K},
                   {0, 2048 * K, 0, 950 * K, 1024 * K}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BudgetTest, WithoutABudgetEveryRequestIsGranted) {
  Budget::Share share;
  EXPECT_EQ(share.resize(1 << 30, 0), size_t(1) << 30);
  EXPECT_EQ(share.resize(5, 0), 5u);
  EXPECT_FALSE(share.pressed());
}

// Shares that each ask for their whole want as the associations do (again
// and again, using part of what they hold) end up with equal parts, however
// much the first one had taken alone.
TEST(BudgetTest, OneShareCannotStarveTheOthers) {
  constexpr size_t kCapacity = 4096 * K;
  auto budget = std::make_shared<Budget>(kCapacity, 64 * K);
  std::vector<std::unique_ptr<Budget::Share>> shares;
  shares.push_back(std::make_unique<Budget::Share>(budget));
  EXPECT_EQ(shares[0]->resize(kCapacity, 0), kCapacity);
  for (int i = 0; i < 3; ++i) shares.push_back(std::make_unique<Budget::Share>(budget));
  for (int round = 0; round < 4; ++round)
    for (auto& s : shares) s->resize(kCapacity, s->held() / 2);
  for (auto& s : shares) EXPECT_EQ(s->held(), kCapacity / 4);
  EXPECT_LE(budget->used(), kCapacity);
  EXPECT_FALSE(budget->pressed());
}

// Under TSan as in the normal build: many threads growing and shrinking
// shares at once leave a consistent account behind.
TEST(BudgetTest, ManyThreadsAtOnce) {
  constexpr size_t kCapacity = 2048 * K, kFloor = 32 * K;
  constexpr int kThreads = 8, kSharesEach = 4;
  auto budget = std::make_shared<Budget>(kCapacity, kFloor);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random{uint32_t(t)};
      std::vector<std::unique_ptr<Budget::Share>> shares;
      for (int i = 0; i < kSharesEach; ++i) shares.push_back(std::make_unique<Budget::Share>(budget));
      for (int i = 0; i < 20000; ++i) {
        Budget::Share& s = *shares[random() % kSharesEach];
        const size_t inUse = s.held() ? random() % s.held() : 0;
        const size_t want = inUse + random() % (kCapacity / 2);
        const size_t held = s.resize(want, inUse);
        EXPECT_GE(held, std::min(want, kFloor));
        EXPECT_LE(held, want);
        EXPECT_LE(budget->used(), kCapacity + size_t(kThreads * kSharesEach) * kFloor);
        if (i % 1000 == 0) shares[random() % kSharesEach] = std::make_unique<Budget::Share>(budget);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_FALSE(budget->pressed());
}

}  // namespace
}  // namespace rtc::sctp
