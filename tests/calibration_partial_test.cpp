/*
 * Checks that partial calibrations give the same database as calibrating every report at once, and
 * that this database matches a plain reference that groups and sorts each key's cycle values. Each
 * partial is built with add_profile one report at a time or with add_profiles in one batch, and
 * the partials are merged in random order. Some are first serialized and parsed back. Other tests
 * cover very wide and dense duration ranges, failing add and merge calls that must leave the
 * partial unchanged, repeated metadata names, and parse_partial's error message and byte offset
 * for each kind of malformed input.
 */
#include "korvel/profile/calibration_partial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvel/profile/cycle_arithmetic.h"
#include "support/builders.h"
#include "support/random_case.h"

namespace {

using korvel_package::ProfileReport;
using korvel_profile::add_profile;
using korvel_profile::add_profiles;
using korvel_profile::calibrate_profiles;
using korvel_profile::CalibrationDatabase;
using korvel_profile::CalibrationKey;
using korvel_profile::finish_calibration;
using korvel_profile::merge_partials;
using korvel_profile::parse_partial;
using korvel_profile::PartialCalibration;
using korvel_profile::serialize_partial;
using korvel_test::compute;
using korvel_test::report_of;

// The calibration written the plain way: an ordered map of lists, each sorted.
CalibrationDatabase reference_calibration(const std::vector<ProfileReport>& reports) {
  // The std::map keeps keys in CalibrationKey order, so the measurements pushed below come out
  // sorted by key without a separate sort.
  std::map<CalibrationKey, std::vector<std::uint32_t>> groups;
  for (const auto& report : reports) {
    for (const auto& tile : report.tiles) {
      for (const auto& sample : tile.samples) {
        const auto& step = sample.step;
        // Only compute steps that name a kernel are measured; every other step is skipped.
        if (step.kind != korvel_package::ProfileStepKind::Compute || step.kernel.empty()) continue;
        CalibrationKey key{step.kernel, {}};
        for (const auto& entry : step.metadata) {
          // These three metadata names never become dimensions. For a repeated name the later
          // assignment overwrites the earlier, so the last value wins.
          if (entry.name != "reason" && entry.name != "value" && entry.name != "invocations") {
            key.dimensions[entry.name] = entry.value;
          }
        }
        const std::uint64_t invocations = korvel_profile::invocation_count(step);
        const std::uint64_t d = korvel_profile::duration(sample);
        // Cycles per invocation are rounded up: a duration of 10 over 3 invocations gives (10 + 2)
        // / 3 = 4.
        groups[key].push_back(static_cast<std::uint32_t>((d + invocations - 1) / invocations));
      }
    }
  }
  // The clock is taken from the first report, so callers must pass at least one report.
  CalibrationDatabase db{1, "target", "build", reports.front().clock_hz, {}};
  for (auto& [key, cycles] : groups) {
    std::sort(cycles.begin(), cycles.end());
    // With the list sorted, front and back are the minimum and maximum; the count is the list's
    // size.
    db.measurements.push_back({key, cycles.size(), cycles.front(), korvel_profile::percentile(cycles, 50),
                               korvel_profile::percentile(cycles, 95), cycles.back()});
  }
  return db;
}

TEST(PartialCalibration, RandomGroupsMergedInRandomOrderEqualCalibratingAll) {
  // Each seed builds its own random case, and SCOPED_TRACE names the seed in any failure.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    korvel_test::RandomSource source(seed);
    std::mt19937_64 random(seed);
    // Every third seed uses a zero clock, so that case also goes through the whole round trip.
    const std::uint64_t clock = seed % 3 == 0 ? 0 : 1'850'000'000;
    std::vector<ProfileReport> reports;
    // The loop starts at 1 + source.below(7), which is never zero for a count that did not wrap,
    // so the reference's front() has a report to read.
    for (std::uint64_t n = 1 + source.below(7); n > 0; --n) {
      reports.push_back(korvel_test::random_case_detail::report(source, clock));
    }
    auto all = calibrate_profiles(reports, "target", "build");
    ASSERT_TRUE(all.ok()) << all.error;
    // The direct calibration is first checked against the reference, so the later comparison with
    // the merged result also checks the reference.
    EXPECT_EQ(*all.value, reference_calibration(reports));

    // Random groups of random sizes, each its own partial, made one report at
    // a time or all at once.
    std::vector<std::size_t> order(reports.size());
    // The identity order is shuffled, so each group takes a random subset of reports.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<PartialCalibration> partials;
    for (std::size_t i = 0; i < order.size();) {
      // The size ranges from 1 to the number of reports left, so the loop always advances and the
      // last group ends exactly at order.size(). With 3 left, random() % 3 gives 0 to 2, so size
      // is 1 to 3.
      const std::size_t size = 1 + random() % (order.size() - i);
      PartialCalibration& partial = partials.emplace_back();
      // A coin flip picks between adding reports one by one and adding them in one batch; both
      // must give the same partial contents.
      if (random() % 2 == 0) {
        for (std::size_t k = i; k < i + size; ++k) ASSERT_TRUE(add_profile(partial, reports[order[k]]).ok());
      } else {
        std::vector<ProfileReport> group;
        for (std::size_t k = i; k < i + size; ++k) group.push_back(reports[order[k]]);
        ASSERT_TRUE(add_profiles(partial, group).ok());
      }
      i += size;
    }
    // Merged in random order, some after a trip through bytes, into an empty
    // partial or into one of the groups.
    std::shuffle(partials.begin(), partials.end(), random);
    PartialCalibration merged;
    for (const auto& partial : partials) {
      if (random() % 2 == 0) {
        // The partial must survive serialization unchanged before its parsed copy is merged.
        auto parsed = parse_partial(serialize_partial(partial));
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        ASSERT_EQ(*parsed.value, partial);
        ASSERT_TRUE(merge_partials(merged, *parsed.value).ok());
      } else {
        ASSERT_TRUE(merge_partials(merged, partial).ok());
      }
    }
    // profile_count adds up across merges, so it must equal the total number of reports.
    EXPECT_EQ(merged.profile_count, reports.size());
    auto finished = finish_calibration(merged, "target", "build");
    ASSERT_TRUE(finished.ok()) << finished.error;
    EXPECT_EQ(*finished.value, *all.value);
  }
}

TEST(PartialCalibration, WideValueRangesAndLargeKeysAreCountedExactly) {
  // Durations spread over the whole 32-bit range take the radix path, a dense
  // cluster the counting path; both against the plain sort.
  std::mt19937_64 random(7);
  std::vector<korvel_package::CycleSample> samples;
  for (int i = 0; i < 5000; ++i) {
    // Both values are truncated to 32 bits, and start + length is computed in 32 bits, so it may
    // wrap to an end below its start.
    const auto length = static_cast<std::uint32_t>(random());
    const auto start = static_cast<std::uint32_t>(random());
    samples.push_back(compute(start, start + length, "spread"));
    // Dense durations fall between 1000 and 1299 cycles, a narrow cluster beside the spread ones.
    samples.push_back(compute(100, 100 + 1000 + static_cast<std::uint32_t>(random() % 300), "dense"));
  }
  // All 10000 samples sit in one report with clock 5, on tile 0.
  const std::vector<ProfileReport> reports = {report_of(5, {{0, samples}})};
  auto result = calibrate_profiles(reports, "target", "build");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result.value, reference_calibration(reports));
}

TEST(PartialCalibration, FailuresKeepThePartialUnchanged) {
  PartialCalibration empty;
  // A partial without any profile cannot be finished.
  EXPECT_EQ(finish_calibration(empty, "t", "b").error, "at least one profile is required");
  // Merging two empty partials succeeds but still leaves no profile.
  EXPECT_TRUE(merge_partials(empty, PartialCalibration{}).ok());
  EXPECT_EQ(finish_calibration(empty, "t", "b").error, "at least one profile is required");

  PartialCalibration partial;
  ASSERT_TRUE(add_profile(partial, report_of(1000, {{0, {compute(0, 10, "k")}}})).ok());
  // Each failing call below is compared against this copy.
  const PartialCalibration before = partial;

  EXPECT_EQ(add_profile(partial, report_of(1001, {{0, {compute(0, 10, "k")}}})).error, "profile clock frequencies differ");
  EXPECT_EQ(partial, before);
  // Every clock is checked before any sample is added.
  const std::vector<ProfileReport> later_mismatch = {report_of(1000, {{0, {compute(0, 20, "k")}}}), report_of(7, {})};
  EXPECT_EQ(add_profiles(partial, later_mismatch).error, "profile clock frequencies differ");
  EXPECT_EQ(partial, before);

  PartialCalibration other;
  ASSERT_TRUE(add_profile(other, report_of(999, {})).ok());
  // other's clock is 999 against partial's 1000.
  EXPECT_EQ(merge_partials(partial, other).error, "profile clock frequencies differ");
  EXPECT_EQ(partial, before);

  // A report without samples still counts as a profile and fixes the clock.
  PartialCalibration no_samples;
  ASSERT_TRUE(add_profile(no_samples, report_of(42, {})).ok());
  auto db = finish_calibration(no_samples, "t", "b");
  ASSERT_TRUE(db.ok());
  // The empty report's clock of 42 is kept even though there are no measurements.
  EXPECT_EQ(db.value->clock_hz, 42u);
  EXPECT_TRUE(db.value->measurements.empty());

  // Each partial holds one profile at clock 5 and key "k", with value 1 (and value 2 in huge_b)
  // seen 2^63 times. Together the counts reach 2^64, one more than uint64_t can hold.
  PartialCalibration huge_a{1, 5, {{{"k", {}}, {{1, UINT64_MAX / 2 + 1}}}}};
  PartialCalibration huge_b{1, 5, {{{"k", {}}, {{2, UINT64_MAX / 2 + 1}}}}};
  const PartialCalibration huge_before = huge_a;
  EXPECT_EQ(merge_partials(huge_a, huge_b).error, "sample counts exceed 2^64 - 1");
  EXPECT_EQ(huge_a, huge_before);
}

TEST(PartialCalibration, StepWithManyEntriesKeepsTheLastOfARepeatedName) {
  // Descending names with repeats, longer than the short-list path handles.
  korvel_test::Metadata metadata;
  // Names run from 140 down to 101, so their order differs from ascending name order. Each name
  // appears with "first" and then "last".
  for (int i = 40; i > 0; --i) {
    const std::string name = std::to_string(100 + i);
    metadata.push_back({name, "first"});
    metadata.push_back({name, "last"});
  }
  const std::vector<ProfileReport> reports = {report_of(1, {{0, {compute(0, 10, "k", metadata)}}})};
  auto result = calibrate_profiles(reports, "t", "b");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value->measurements.size(), 1u);
  const auto& dimensions = result.value->measurements[0].key.dimensions;
  // The 80 entries collapse to 40 distinct names.
  EXPECT_EQ(dimensions.size(), 40u);
  for (const auto& [name, value] : dimensions) EXPECT_EQ(value, "last") << name;
}

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  // Each int is narrowed to one char, so values up to 0xff give single bytes.
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

TEST(PartialCalibration, ParsingRefusesMalformedBytesWithTheirOffset) {
  // The header is 8 leading bytes (including a NUL) and then the version as 4 bytes, lowest first.
  // At 12 bytes long, it makes every body offset start at byte 12.
  const std::string header = std::string("KVLPCAL\0", 8) + bytes_of({1, 0, 0, 0});
  // profile_count 1, clock 5, one key "k" without dimensions, counts (3 x1), (7 x2).
  const std::string body = bytes_of({1, 5, 1, 1, 'k', 0, 2, 3, 1, 4, 2});
  auto good = parse_partial(header + body);
  ASSERT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(*good.value, (PartialCalibration{1, 5, {{{"k", {}}, {{3, 1}, {7, 2}}}}}));
  // Serializing the parsed value gives back the exact input bytes, so the encoding has one form
  // per value.
  EXPECT_EQ(serialize_partial(*good.value), header + body);

  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "partial calibration: unexpected end of data at byte 0"},
      {std::string("KVLPCAX\0", 8) + bytes_of({1, 0, 0, 0}), "partial calibration: not a partial calibration (wrong leading bytes) at byte 0"},
      {std::string("KVLPCAL\0", 8) + bytes_of({2, 0, 0, 0}) + body, "partial calibration: unsupported format version 2, expected 1"},
      {header + bytes_of({1, 0x85}), "partial calibration: unexpected end of data at byte 14"},
      {header + body.substr(0, 9), "partial calibration: too many cycle counts for the data left at byte 18"},
      {header + body + "x", "partial calibration: unexpected bytes after the last key at byte 23"},
      {header + bytes_of({0, 5, 0}), "partial calibration: clock or keys without any profile at byte 12"},
      {header + bytes_of({1, 5, 1, 0, 0, 1, 3, 1}), "partial calibration: empty kernel at byte 15"},
      {header + bytes_of({1, 5, 1, 1, 'k', 0, 0, 0, 0, 0}), "partial calibration: key without cycle counts at byte 18"},
      {header + bytes_of({1, 5, 1, 1, 'k', 0, 2, 3, 1, 0, 2}), "partial calibration: cycle values not ascending at byte 21"},
      {header + bytes_of({1, 5, 1, 1, 'k', 0, 1, 3, 0}), "partial calibration: cycle count of 0 at byte 19"},
      {header + bytes_of({1, 0x85, 0x00, 0}), "partial calibration: number not in its shortest form at byte 13"},
      {header + bytes_of({1, 5, 1, 1, 'k', 0, 1, 0xff, 0xff, 0xff, 0xff, 0x1f, 1}),
       "partial calibration: cycle value above 2^32 - 1 at byte 19"},
      {header + bytes_of({1, 5, 2, 1, 'k', 0, 1, 3, 1, 1, 'a', 0, 1, 3, 1}),
       "partial calibration: keys not in ascending order at byte 21"},
      {header + bytes_of({1, 5, 1, 1, 'k', 2, 1, 'b', 0, 1, 'a', 0, 1, 3, 1}),
       "partial calibration: dimension names not in ascending order at byte 21"},
      {header + bytes_of({1, 5, 0x7f}), "partial calibration: too many keys for the data left at byte 12"},
  };
  // Offsets count from the start of the data. In the "not ascending" case, the zero step is body
  // byte 9, so 12 + 9 = 21. In the first end-of-data case, 0x85 at byte 13 needs another byte, so
  // reading stops at byte 14.
  for (const auto& c : cases) {
    auto parsed = parse_partial(c.bytes);
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error, c.message);
  }
}

}  // namespace
