#include "korvel/profile/calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/calibration_partial.h"
#include "support/builders.h"
#include "support/invariants.h"

namespace {

using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_profile::calibrate_profiles;
using korvel_profile::CalibrationDatabase;
using korvel_profile::CalibrationKey;
using korvel_test::compute;
using korvel_test::make_sample;
using korvel_test::Metadata;
using korvel_test::report_of;

CalibrationDatabase calibrate_ok(const std::vector<ProfileReport>& reports) {
  auto result = calibrate_profiles(reports, "target", "build");
  EXPECT_TRUE(result.ok()) << result.error;
  return result.ok() ? *result.value : CalibrationDatabase{};
}

TEST(Calibration, NormalisesMergedInvocationsAndDropsNonDimensions) {
  const Metadata metadata = {{"block", "0"}, {"kernelSpec", "Gemm"}, {"invocations", "2"}, {"reason", "OperatorKernel"}};
  const auto reports = {report_of(1500000000, {{0, {compute(10, 50, "gemm-f16", metadata), compute(100, 160, "gemm-f16", metadata)}}})};
  auto result = calibrate_profiles(std::vector<ProfileReport>(reports), "chip-a", "build 7");
  ASSERT_TRUE(result.ok()) << result.error;
  const CalibrationDatabase& db = *result.value;
  EXPECT_EQ(db.schema_version, 1u);
  EXPECT_EQ(db.target, "chip-a");
  EXPECT_EQ(db.build_id, "build 7");
  EXPECT_EQ(db.clock_hz, 1500000000u);
  ASSERT_EQ(db.measurements.size(), 1u);
  const auto& m = db.measurements[0];
  EXPECT_EQ(m.key.kernel, "gemm-f16");
  EXPECT_EQ(m.key.dimensions, (std::map<std::string, std::string>{{"block", "0"}, {"kernelSpec", "Gemm"}}));
  EXPECT_EQ(m.samples, 2u);
  EXPECT_EQ(m.minimum_cycles, 20u);
  EXPECT_EQ(m.median_cycles, 20u);
  EXPECT_EQ(m.p95_cycles, 20u);
  EXPECT_EQ(m.maximum_cycles, 30u);
}

TEST(Calibration, FailsWithFixedMessagesBeforeLookingAtSamples) {
  auto empty = calibrate_profiles({}, "t", "b");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error, "at least one profile is required");

  const std::vector<ProfileReport> mixed = {report_of(1000, {}), report_of(1001, {})};
  auto differ = calibrate_profiles(mixed, "t", "b");
  ASSERT_FALSE(differ.ok());
  EXPECT_EQ(differ.error, "profile clock frequencies differ");

  // The clock check comes first even when the later report has samples.
  const std::vector<ProfileReport> mixed_with_samples = {report_of(5, {}), report_of(6, {{0, {compute(0, 10, "k")}}})};
  EXPECT_EQ(calibrate_profiles(mixed_with_samples, "t", "b").error, "profile clock frequencies differ");
}

TEST(Calibration, SelectsOnlyComputeStepsWithAKernel) {
  const std::vector<ProfileReport> reports = {report_of(
      42, {{0,
            {make_sample(ProfileStepKind::Exchange, 0, 10, "gemm"), make_sample(ProfileStepKind::Synchronization, 0, 10, "gemm"),
             make_sample(ProfileStepKind::Idle, 0, 10, "gemm"), make_sample(ProfileStepKind::Compute, 0, 10, "")}},
           {1, {}}})};
  const CalibrationDatabase db = calibrate_ok(reports);
  EXPECT_TRUE(db.measurements.empty());
  EXPECT_EQ(db.clock_hz, 42u);
  EXPECT_EQ(db.schema_version, 1u);
}

TEST(Calibration, InvocationCountsAndCeilingDivision) {
  struct {
    std::uint32_t start, end;
    Metadata metadata;
    std::uint32_t expected;
  } cases[] = {
      {0, 10, {{"invocations", "3"}}, 4},
      {0, 10, {{"invocations", "0"}}, 10},
      {0, 10, {{"invocations", "abc"}}, 10},
      {0, 10, {{"invocations", "-2"}}, 10},
      {0, 10, {{"invocations", " 2"}}, 10},
      {0, 10, {{"invocations", "2 "}}, 10},
      {0, 10, {{"invocations", ""}}, 10},
      {0, 10, {{"invocations", "+"}}, 10},
      {0, 10, {{"invocations", "4294967296"}}, 10},
      {0, 10, {{"invocations", "99999999999999999999999"}}, 10},
      {0, 10, {{"invocations", "+2"}}, 5},
      {0, 10, {{"invocations", "0002"}}, 5},
      {0, 10, {{"Invocations", "2"}}, 10},
      {0, 10, {{"invocations", "x"}, {"invocations", "5"}}, 10},  // only the first entry counts
      {0, 10, {{"invocations", "4294967295"}}, 1},
      {4294967290u, 6, {{"invocations", "5"}}, 3},  // wrapped: 12 cycles
      {7, 7, {{"invocations", "3"}}, 0},
      // (d + n - 1) / n would overflow 32 bits here and give 0.
      {0, 4294967295u, {{"invocations", "2"}}, 2147483648u},
      {0, 4294967295u, {{"invocations", "4294967295"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " with " << c.metadata.size() << " entries, first "
                                    << c.metadata.front().first << "=" << c.metadata.front().second);
    const CalibrationDatabase db = calibrate_ok({report_of(1, {{0, {compute(c.start, c.end, "k", c.metadata)}}})});
    ASSERT_EQ(db.measurements.size(), 1u);
    EXPECT_EQ(db.measurements[0].minimum_cycles, c.expected);
    EXPECT_EQ(db.measurements[0].maximum_cycles, c.expected);
  }
}

TEST(Calibration, BuildsDimensionsFromKeptMetadata) {
  struct {
    Metadata metadata;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {{}, {}},
      {{{"block", "1"}, {"block", "2"}}, {{"block", "2"}}},  // last value of a repeated name
      {{{"reason", "r"}, {"value", "v"}, {"invocations", "2"}}, {}},
      {{{"Reason", "r"}, {"VALUE", "v"}}, {{"Reason", "r"}, {"VALUE", "v"}}},  // names are case-sensitive
      {{{"invocations", "x"}, {"invocations", "5"}}, {}},
      {{{"z", "1"}, {"a", "2"}, {"z", "3"}}, {{"a", "2"}, {"z", "3"}}},
      {{{"", ""}}, {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metadata.size() << " metadata entries");
    const CalibrationDatabase db = calibrate_ok({report_of(1, {{0, {compute(0, 10, "k", c.metadata)}}})});
    ASSERT_EQ(db.measurements.size(), 1u);
    EXPECT_EQ(db.measurements[0].key.dimensions, c.expected);
  }
}

TEST(Calibration, GroupsByKernelAndKeptDimensionsOnly) {
  const std::vector<ProfileReport> reports = {report_of(
      1, {{0,
           {make_sample(ProfileStepKind::Compute, 0, 10, "k", {{"block", "0"}, {"reason", "a"}}, 1, 0, "op a"),
            make_sample(ProfileStepKind::Compute, 0, 20, "k", {{"reason", "b"}, {"block", "0"}, {"value", "9"}}, 2, 5, "op b"),
            make_sample(ProfileStepKind::Compute, 0, 60, "k", {{"block", "0"}, {"invocations", "2"}}, 3, 0, "op c"),
            compute(0, 40, "k", {{"block", "1"}}),
            compute(0, 50, "k", {{"block", "0"}, {"extra", ""}})}},
          {9, {compute(0, 5, "k", {{"block", "0"}})}}})};
  const CalibrationDatabase db = calibrate_ok(reports);
  ASSERT_EQ(db.measurements.size(), 3u);
  EXPECT_EQ(db.measurements[0].key.dimensions, (std::map<std::string, std::string>{{"block", "0"}}));
  EXPECT_EQ(db.measurements[0].samples, 4u);  // tile, phase, operation, reason, value and invocations don't split
  EXPECT_EQ(db.measurements[0].minimum_cycles, 5u);
  EXPECT_EQ(db.measurements[0].maximum_cycles, 30u);
  EXPECT_EQ(db.measurements[1].key.dimensions, (std::map<std::string, std::string>{{"block", "0"}, {"extra", ""}}));
  EXPECT_EQ(db.measurements[2].key.dimensions, (std::map<std::string, std::string>{{"block", "1"}}));
}

// A sample's key is hashed and compared piece by piece, straight from its
// step, with short texts handled inline by their length. Texts of every
// length that differ in a single byte, or that split the same bytes between
// the kernel, a name and a value differently, must stay apart; the same key
// in another entry order must join.
TEST(Calibration, KeysApartByOneByteAtAnyLengthAndTogetherInAnyOrder) {
  std::vector<korvel_package::CycleSample> samples;
  std::size_t keys = 0;
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text(n, 'a');
    samples.push_back(compute(0, 10, "k" + text, {{"d", "v"}}));
    samples.push_back(compute(0, 10, "k", {{"d" + text, "v"}}));
    samples.push_back(compute(0, 10, "k", {{"d", "v" + text}}));
    keys += n == 0 ? 1 : 3;  // with nothing added, the three are one key
    for (std::size_t at = 0; at < n; ++at) {
      std::string changed = text;
      changed[at] = 'b';
      samples.push_back(compute(0, 10, "k", {{"d", "v" + changed}}));
      ++keys;
    }
  }
  // "k" + "a" in the kernel is not "k" with "a" moved into the name, as checked
  // above; and the same dimensions in two orders make one key.
  samples.push_back(compute(0, 20, "k", {{"d", "v"}, {"e", "w"}}));
  samples.push_back(compute(0, 30, "k", {{"e", "w"}, {"reason", "x"}, {"d", "v"}}));
  keys += 1;
  const CalibrationDatabase db = calibrate_ok({report_of(1, {{0, samples}})});
  EXPECT_EQ(db.measurements.size(), keys);
  for (const auto& m : db.measurements) {
    // Every key was made once, except the n = 0 key (k, d: v) that the three
    // shapes share, and the two-dimension key given in two orders.
    const bool shared = m.key.kernel == "k" && m.key.dimensions == std::map<std::string, std::string>{{"d", "v"}};
    const bool two_orders = m.key.dimensions.size() == 2;
    EXPECT_EQ(m.samples, shared ? 3u : two_orders ? 2u : 1u) << m.key.kernel;
  }
}

// Steps repeat metadata lists verbatim, interleaved: lists alike in all but
// their last entry, their length, their kernel or their invocation count,
// lists longer than a handful of entries, and more distinct lists than a
// few thousand.
TEST(Calibration, RepeatedMetadataListsKeepTheirOwnKeysAndInvocationCounts) {
  std::vector<korvel_package::CycleSample> samples;
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t n = 0; n < 9; ++n) {
      for (std::uint32_t last = 0; last < 700; ++last) {
        Metadata metadata;
        for (std::uint32_t i = 0; i < n; ++i) metadata.push_back({std::string(1, 'd').append(std::to_string(i)), "v"});
        metadata.push_back({"invocations", std::to_string(1 + last % 3)});
        metadata.push_back({"e", std::to_string(last / 6)});
        samples.push_back(compute(0, 10 + round * 7 + last, last % 2 == 0 ? "j" : "k", metadata));
      }
    }
  }
  const std::vector<ProfileReport> reports = {report_of(1, {{0, samples}})};
  const auto result = calibrate_profiles(reports, "target", "build");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.value->measurements.size(), 2u * 9 * 117);
  EXPECT_EQ(korvel_test::calibration_violation(reports, "target", "build", result), "");
}

TEST(Calibration, StatisticsOfSortedDurations) {
  struct {
    std::vector<std::uint32_t> durations;
    std::uint32_t minimum, median, p95, maximum;
  } cases[] = {
      {{50, 10, 30}, 10, 30, 30, 50},
      {{7}, 7, 7, 7, 7},
      {{20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1, 10, 19, 20},
      {{5, 5, 1, 5}, 1, 5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.durations.size() << " durations");
    korvel_package::TileProfile tile{0, {}};
    for (std::uint32_t d : c.durations) tile.samples.push_back(compute(100, 100 + d, "k"));
    const CalibrationDatabase db = calibrate_ok({report_of(1, {tile})});
    ASSERT_EQ(db.measurements.size(), 1u);
    const auto& m = db.measurements[0];
    EXPECT_EQ(m.samples, c.durations.size());
    EXPECT_EQ(m.minimum_cycles, c.minimum);
    EXPECT_EQ(m.median_cycles, c.median);
    EXPECT_EQ(m.p95_cycles, c.p95);
    EXPECT_EQ(m.maximum_cycles, c.maximum);
  }
}

TEST(Calibration, OrdersKeysByUnsignedBytes) {
  struct {
    CalibrationKey before, after;
  } cases[] = {
      {{"Gemm", {}}, {"attn", {}}},
      {{"attn", {}}, {"gemm", {}}},
      {{"z", {}}, {"\xc3\xa9", {}}},  // "é" sorts after "z": a signed-char comparison gets this wrong
      {{"gemm", {}}, {"gemm-f16", {}}},
      {{"k", {}}, {"k", {{"block", "0"}}}},
      {{"k", {{"block", "0"}}}, {"k", {{"block", "0"}, {"kernelSpec", "Gemm"}}}},
      {{"k", {{"a", "z"}}}, {"k", {{"b", "a"}}}},
      {{"k", {{"block", "10"}}}, {"k", {{"block", "9"}}}},
      {{"k", {{"block", "z"}}}, {"k", {{"block", "\xc3\xa9"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.kernel + " vs " + c.after.kernel);
    EXPECT_LT(c.before, c.after);
    EXPECT_GT(c.after, c.before);
    // The database lists keys in the same order, whatever the sample order.
    korvel_package::TileProfile tile{0, {}};
    for (const CalibrationKey* key : {&c.after, &c.before}) {
      Metadata metadata(key->dimensions.begin(), key->dimensions.end());
      tile.samples.push_back(compute(0, 1, key->kernel, metadata));
    }
    const CalibrationDatabase db = calibrate_ok({report_of(1, {tile})});
    ASSERT_EQ(db.measurements.size(), 2u);
    EXPECT_EQ(db.measurements[0].key, c.before);
    EXPECT_EQ(db.measurements[1].key, c.after);
  }
}

// A key's cycles are stored in chunks that double in size and are counted by
// a sort, a tally over their range or a radix sort, depending on how many
// there are and how far they spread. Whatever the path, the counts must be
// those of a plain ordered map.
TEST(Calibration, CycleCountsAreExactOnEveryCountingPath) {
  struct Shape {
    const char* name;
    std::size_t n;
    std::uint32_t spread;  // durations drawn below this
    std::uint32_t base;    // and added to this
  };
  const Shape shapes[] = {
      {"a few, sorted", 31, 1000, 0},
      {"exactly the first chunk", 8, 5, 7},
      {"one past the first chunk", 9, 5, 7},
      {"clustered, tallied", 5000, 300, 10000},
      {"past the largest chunk, tallied", 20000, 50, 0},
      {"spread over every byte, radix", 3000, 0xffff'ffffu, 0},
      {"spread, sharing the top bytes, radix", 3000, 1u << 20, 0x4000'0000u},
  };
  std::mt19937 random(5);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    korvel_package::TileProfile tile{0, {}};
    std::map<std::uint32_t, std::uint64_t> expected;
    for (std::size_t i = 0; i < shape.n; ++i) {
      const std::uint32_t d = shape.base + (shape.spread == 0xffff'ffffu ? static_cast<std::uint32_t>(random()) : static_cast<std::uint32_t>(random() % shape.spread));
      tile.samples.push_back(compute(0, d, "k"));
      ++expected[d];
    }
    korvel_profile::PartialCalibration partial;
    ASSERT_TRUE(korvel_profile::add_profile(partial, report_of(1, {tile})).ok());
    ASSERT_EQ(partial.measurements.size(), 1u);
    std::vector<korvel_profile::CalibrationCycleCount> counts;
    for (const auto& [cycles, count] : expected) counts.push_back({cycles, count});
    EXPECT_EQ(partial.measurements[0].cycle_counts, counts);
  }
}

TEST(Calibration, ResultDoesNotDependOnOrderOfReportsTilesOrSamples) {
  std::vector<ProfileReport> reports;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    reports.push_back(korvel_package::generate_profile({.tile_count = 6, .superstep_count = 20, .seed = seed}));
  }
  const CalibrationDatabase expected = calibrate_ok(reports);
  ASSERT_FALSE(expected.measurements.empty());

  std::mt19937_64 random(7);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(reports.begin(), reports.end(), random);
    for (ProfileReport& report : reports) {
      std::shuffle(report.tiles.begin(), report.tiles.end(), random);
      for (auto& tile : report.tiles) std::shuffle(tile.samples.begin(), tile.samples.end(), random);
    }
    EXPECT_EQ(calibrate_ok(reports), expected);
  }
}

TEST(Calibration, DatabaseOwnsItsTexts) {
  CalibrationDatabase db;
  {
    std::vector<ProfileReport> reports = {report_of(1, {{0, {compute(0, 3, std::string(40, 'k'), {{std::string(30, 'n'), std::string(30, 'v')}})}}})};
    std::string target(50, 't');
    db = calibrate_ok(reports);
    reports.clear();
  }
  ASSERT_EQ(db.measurements.size(), 1u);
  EXPECT_EQ(db.measurements[0].key.kernel, std::string(40, 'k'));
  EXPECT_EQ(db.measurements[0].key.dimensions.at(std::string(30, 'n')), std::string(30, 'v'));
}

}  // namespace
