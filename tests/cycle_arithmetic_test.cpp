/*
 * Checks the cycle-counter helpers with table-driven cases: the wrap-aware duration of a sample, a
 * percentile picked from a sorted list, the total length covered by a set of intervals, and the
 * conversion of cycle counts to milliseconds. Each row runs under SCOPED_TRACE, so a failure names
 * its inputs. The expected values are exact results, not tolerances.
 */
#include "korvel/profile/cycle_arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using korvel_profile::Interval;

// Expected durations are end minus start modulo 2^32. So 4294967291 to 5 is 5 counts up to the
// wrap plus 5 after zero, giving 10, and equal ends give 0.
TEST(Duration, WrapsModulo32Bits) {
  struct {
    std::uint32_t start, end, expected;
  } cases[] = {
      {10, 25, 15}, {5, 5, 0}, {4294967291u, 5, 10}, {4294967290u, 6, 12}, {0, 4294967295u, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " -> " << c.end);
    korvel_package::CycleSample sample;
    sample.start_cycle = c.start;
    sample.end_cycle = c.end;
    EXPECT_EQ(korvel_profile::duration(sample), c.expected);
  }
}

// The expectations match the index floor(percentage * (size - 1) / 100). Four values at 95 give
// floor(2.85) = 2, which picks 30, and 21 values at 50 give index 10, which picks 11. An empty
// list yields 0 at every percentage.
TEST(Percentile, TakesFlooredIndexWithoutInterpolation) {
  std::vector<std::uint32_t> one_to_21;
  for (std::uint32_t v = 1; v <= 21; ++v) one_to_21.push_back(v);
  struct {
    std::vector<std::uint32_t> sorted;
    std::size_t percentage;
    std::uint32_t expected;
  } cases[] = {
      {{}, 0, 0},           {{}, 50, 0},          {{}, 100, 0},         {{7}, 50, 7},
      {{7}, 95, 7},         {{10, 20, 30, 40}, 50, 20}, {{10, 20, 30, 40}, 95, 30},
      {{10, 20, 30, 40}, 100, 40}, {{10, 20, 30, 40}, 0, 10}, {{20, 30}, 50, 20},
      {{20, 30}, 95, 20},   {{20, 30}, 100, 30},  {one_to_21, 50, 11},  {one_to_21, 95, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sorted.size() << " values at " << c.percentage);
    EXPECT_EQ(korvel_profile::percentile(c.sorted, c.percentage), c.expected);
  }
}

// Each covered cycle counts once, whatever the input order. [0,10), [5,20) and [30,40) merge to 20
// plus 10, giving 30, and a zero-width interval such as {5, 5} adds nothing.
TEST(UnionLength, MergesOverlappingAndTouchingIntervals) {
  struct {
    std::vector<Interval> intervals;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0},
      {{{5, 5}}, 0},
      {{{0, 10}, {10, 20}, {0, 8}, {8, 16}}, 20},
      {{{0, 20}, {0, 30}}, 30},
      {{{50, 60}, {50, 60}}, 10},
      {{{0, 10}, {5, 20}, {30, 40}}, 30},
      {{{30, 40}, {0, 10}}, 20},
      {{{0, 100}, {10, 20}}, 100},
      {{{0, 10}, {10, 20}}, 20},
      {{{0, 10}, {0, 10}}, 10},
      // Ends past the 32-bit counter range keep counting.
      {{{4294967290ull, 4294967300ull}, {0, 1}}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.intervals.size() << " intervals, expecting " << c.expected);
    // The copy is taken before the call, since the comparison after it needs the untouched
    // original.
    const std::vector<Interval> before = c.intervals;
    EXPECT_EQ(korvel_profile::union_length(c.intervals), c.expected);
    EXPECT_EQ(c.intervals, before);  // the caller's list is left alone
  }
}

// 1500000 cycles at 1.5 GHz is exactly 1 ms, and a zero clock rate yields 0.0 rather than a
// division result.
TEST(CyclesToMs, MultipliesBeforeDividing) {
  struct {
    std::uint64_t cycles, clock_hz;
    double expected;
  } cases[] = {
      {1500000, 1500000000, 1.0},
      {3000000, 0, 0.0},
      {0, 1500000000, 0.0},
      {300, 1500000000, 0.0002},  // dividing first gives 0.00019999999999999998
      {1, 9, 111.11111111111111},  // dividing first gives 111.1111111111111
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cycles << " cycles at " << c.clock_hz << " Hz");
    const double ms = korvel_profile::cycles_to_ms(c.cycles, c.clock_hz);
    EXPECT_EQ(ms, c.expected);  // bit-exact, not approximately
    // Every result, the zero ones included, must be positive or +0.0, never -0.0.
    EXPECT_FALSE(std::signbit(ms));
  }
  // Checks directly that the 300-cycle result differs from the value the divide-first order would
  // produce.
  EXPECT_NE(korvel_profile::cycles_to_ms(300, 1500000000), 0.00019999999999999998);
}

}  // namespace
