/*
 * Checks how a profile report is laid on one cycle axis. cycle_origin takes the start of the first
 * sample of the first non-empty tile as a reference and compares it, wrap-aware, with the first
 * samples of the other tiles. profile_span measures in 64 bits from that origin to the furthest
 * sample end. sample_offset gives a sample's start relative to the origin modulo 2^32. Span and
 * offsets take the origin that cycle_origin returned, so each test feeds one into the other.
 */
#include "korvel/profile/cycle_origin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "query_fixtures.h"

namespace {

using korvel_test::ProfileReport;
using korvel_test::compute;
using korvel_test::make_sample;
using korvel_package::ProfileStepKind;

using korvel_test::report_of;

TEST(CycleOrigin, OriginAndSpan) {
  struct Case {
    std::string name;
    ProfileReport report;
    std::uint32_t origin;
    std::uint64_t span;
  };
  // Span is the largest offset plus duration over all samples. In "span passes 2^32", the second
  // sample sits at offset 4294967290 and runs 10 cycles, so the span is 4294967300, past 32 bits.
  const Case cases[] = {
      {"no tiles", report_of(0, {}), 0, 0},
      {"only empty tiles", report_of(0, {{1, {}}, {2, {}}}), 0, 0},
      {"reference from the first tile with samples", report_of(0, {{1, {}}, {2, {compute(500, 510)}}, {3, {compute(520, 530)}}}),
       500, 30},
      {"skewed first steps", korvel_test::skewed_report(), 100, 60},
      {"wrap on one tile", korvel_test::wrap_report(), 4294967291u, 20},
      {"wrap between tiles", report_of(0, {{1, {compute(10, 20)}}, {2, {compute(4294967290u, 4294967295u)}}}),
       4294967290u, 26},
      {"exactly 2^31 after the reference counts as earlier",
       report_of(0, {{1, {compute(0, 1)}}, {2, {compute(2147483648u, 2147483649u)}}}), 2147483648u, 2147483649u},
      {"2^31 - 1 after the reference counts as later",
       report_of(0, {{1, {compute(0, 1)}}, {2, {compute(2147483647u, 2147483648u)}}}), 0, 2147483648u},
      {"parallel samples", report_of(0, {{2, {compute(100, 120)}}, {3, {compute(100, 130)}}}), 100, 30},
      {"only first listed samples decide", report_of(0, {{2, {compute(100, 110), compute(90, 95)}}}), 100,
       4294967286u + 5},
      {"span passes 2^32", report_of(0, {{1, {compute(0, 1), compute(4294967290u, 4)}}}), 0, 4294967300u},
      {"zero-length sample ends where it starts", report_of(0, {{1, {compute(100, 110), compute(300, 300)}}}), 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first start replaces the reference when it lies 2^31 or more counts after it modulo 2^32.
    // So 2147483648 after 0 counts as earlier, and 2147483647 does not.
    const std::uint32_t origin = korvel_profile::cycle_origin(c.report);
    EXPECT_EQ(origin, c.origin);
    // For "wrap between tiles", offsets 16 and 0 from origin 4294967290, plus durations 10 and 5,
    // give a furthest end of 26.
    EXPECT_EQ(korvel_profile::profile_span(c.report, origin), c.span);
  }
}

// Offsets are taken from the origin computed from each fixture report, not from a fixed base.
TEST(CycleOrigin, OffsetsShareOneAxis) {
  const ProfileReport skewed = korvel_test::skewed_report();
  const std::uint32_t base = korvel_profile::cycle_origin(skewed);
  // Both compute steps start at counter 150, so both sit at offset 50.
  EXPECT_EQ(korvel_profile::sample_offset(skewed.tiles[0].samples[0], base), 0u);
  EXPECT_EQ(korvel_profile::sample_offset(skewed.tiles[0].samples[1], base), 50u);
  EXPECT_EQ(korvel_profile::sample_offset(skewed.tiles[1].samples[0], base), 20u);
  EXPECT_EQ(korvel_profile::sample_offset(skewed.tiles[1].samples[1], base), 50u);

  const ProfileReport wrapped = korvel_test::wrap_report();
  const std::uint32_t wrap_base = korvel_profile::cycle_origin(wrapped);
  // The offset of 10 from origin 4294967291 means this sample starts at counter 5, numerically
  // below the origin yet placed after it.
  EXPECT_EQ(korvel_profile::sample_offset(wrapped.tiles[0].samples[1], wrap_base), 10u);
}

// Offsets are start minus base modulo 2^32, never negative. So 90 from base 100 becomes
// 4294967286, and 10 from base 4294967290 becomes 16.
TEST(CycleOrigin, SampleBeforeTheOriginWraps) {
  EXPECT_EQ(korvel_profile::sample_offset(compute(90, 95), 100), 4294967286u);
  EXPECT_EQ(korvel_profile::sample_offset(compute(10, 20), 4294967290u), 16u);
  // Start 4294967295 from base 0 gives the largest 32-bit offset, though this sample's end counter
  // has wrapped to 0.
  EXPECT_EQ(korvel_profile::sample_offset(compute(4294967295u, 0), 0), 4294967295u);
}

}  // namespace
