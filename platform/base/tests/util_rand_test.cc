/*
 * Checks the random source through its C interface: bounded draws, full 64-bit draws and byte
 * filling. The fixture gives each test its own generator and stops the test if creation failed, so
 * the bodies use the handle unchecked. Byte filling needs no generator and is tested without the
 * fixture. Several checks are statistical, with limits wide enough that chance failures are
 * negligible.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "kbase/handles.hpp"
#include "kbase/rand.h"

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

using RandPtr = k::RandPtr;

class Rand : public testing::Test {
 protected:
  RandPtr r_{K_rand_create()};
  void SetUp() override { ASSERT_NE(r_.get(), nullptr); }
};

TEST_F(Rand, RangeStaysInsideItsBounds) {
  struct Case {
    int64_t lo, hi;
  };
  constexpr Case kCases[] = {
      {10000000, 100000000},  {7200, 10800},          {-3, 3},   {5, 6}, {kI64Min, kI64Max},
      {kI64Min, kI64Min + 1}, {kI64Max - 1, kI64Max}, {-10, -9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    for (int i = 0; i < 200; ++i) {
      // The upper bound is excluded, so 5..6 can only give 5.
      int64_t v = K_rand_range(r_.get(), c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LT(v, c.hi);
    }
  }
}

TEST_F(Rand, EmptyOrReversedRangeGivesLowerBound) {
  EXPECT_EQ(K_rand_range(r_.get(), 42, 42), 42);
  EXPECT_EQ(K_rand_range(r_.get(), 42, 7), 42);
}

TEST_F(Rand, SmallRangeReachesEveryValue) {
  std::set<int64_t> seen;
  // Stops once the four values have turned up; missing one in 2000 fair draws has odds near 0.75
  // to the power 2000.
  for (int i = 0; i < 2000 && seen.size() < 4; ++i) seen.insert(K_rand_range(r_.get(), -2, 2));
  EXPECT_EQ(seen, (std::set<int64_t>{-2, -1, 0, 1}));
}

// A span of three quarters of 2^64: reducing a raw draw modulo the span would put half the draws
// in the first third of the range instead of a third of them.
TEST_F(Rand, WideRangeHasNoModuloBias) {
  const int64_t lo = kI64Min;
  const int64_t hi = int64_t{1} << 62;  // lo + 3 * 2^62
  const int64_t first_third_end = -(int64_t{1} << 62);
  constexpr int kDraws = 3000;
  int low = 0;
  for (int i = 0; i < kDraws; ++i)
    if (K_rand_range(r_.get(), lo, hi) < first_third_end) ++low;
  // Unbiased: about 1000 (sd ~26); biased: about 1500.
  EXPECT_GT(low, 800);
  EXPECT_LT(low, 1200);
}

TEST_F(Rand, Uint64DrawsUseTheHighBits) {
  uint64_t ored = 0;
  // A bit set in one draw stays set, so the upper half ends as zero only if no draw reached it.
  for (int i = 0; i < 64; ++i) ored |= K_rand_uint64(r_.get());
  EXPECT_NE(ored >> 32, 0u);
}

TEST(RandBytes, FillsFreshBytes) {
  unsigned char a[32], b[32];
  ASSERT_TRUE(K_rand_bytes(a, sizeof a));
  ASSERT_TRUE(K_rand_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // Null is accepted for zero bytes but refused once there is something to write.
  EXPECT_TRUE(K_rand_bytes(nullptr, 0));
  EXPECT_FALSE(K_rand_bytes(nullptr, 4));
  K_rand_destroy(nullptr);
}

}  // namespace
