// What a query holds beyond the loaded profile while it summarises groups of
// millions of samples. Peak memory is read from the kernel (VmHWM after
// resetting it through /proc/self/clear_refs), so the test needs Linux and
// is skipped where the peak cannot be reset or sanitizers inflate it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/profile/query.h"
#include "support/builders.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::optional<std::uint64_t> status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (status >> name) {
    if (name == field + ":" && status >> kib >> unit) return kib * 1024;
    status.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Makes the peak resident set the current one, so that a later VmHWM is the
// peak of what ran in between.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::uint64_t column_bytes(const korvel_package::ProfileColumns& c) {
  return c.text_offsets.size_bytes() + c.text_bytes.size_bytes() + c.physical_tile.size_bytes() +
         c.tile_sample_offsets.size_bytes() + c.start_cycle.size_bytes() + c.end_cycle.size_bytes() +
         c.local_index.size_bytes() + c.phase.size_bytes() + c.epoch.size_bytes() +
         c.exchange_event_cycles.size_bytes() + c.kind.size_bytes() + c.kernel.size_bytes() +
         c.operation.size_bytes() + c.metadata_offsets.size_bytes() + c.activity_offsets.size_bytes() +
         c.metadata.size_bytes() + c.activity_kind.size_bytes() + c.activity_start_cycle.size_bytes() +
         c.activity_end_cycle.size_bytes();
}

// `tiles` tiles of `per_tile` idle samples of 9 cycles, 1 cycle apart (so no
// two touch). In step, every tile runs at the same cycles; otherwise each
// tile runs after the one before, so no two tiles' runs share a cycle.
korvel_package::ProfileColumns minimal_samples(std::uint32_t tiles, std::uint32_t per_tile, bool in_step) {
  korvel_package::ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.resize(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    report.tiles[t].physical_tile = t;
    report.tiles[t].samples.reserve(per_tile);
    const std::uint32_t first = in_step ? 0 : t * per_tile * 10;
    for (std::uint32_t i = 0; i < per_tile; ++i) {
      report.tiles[t].samples.push_back(
          korvel_test::make_sample(korvel_package::ProfileStepKind::Idle, first + i * 10, first + i * 10 + 9));
    }
  }
  korvel_package::ProfileColumns columns = korvel_package::to_columns(report);
  report = {};
  ::malloc_trim(0);
  return columns;
}

// A group of every sample of the profile, and a kernel grouping, hold about
// a duration a sample while they are summarised: no copy of the durations
// for the percentiles, no copy of the intervals and a scratch as large to
// sort them, and tiles that run in step merged rather than stored.
TEST(QueryMemory, OneGroupOfEverySampleHoldsLittleBeyondTheProfile) {
  if (kSanitized) GTEST_SKIP() << "sanitizers change what memory a run holds";
  if (!status_bytes("VmHWM") || !reset_peak()) GTEST_SKIP() << "the peak resident set cannot be reset here";
  constexpr std::uint32_t kTiles = 512;
  constexpr std::uint32_t kPerTile = 2048;  // 1,048,576 samples
  constexpr std::uint64_t kSamples = std::uint64_t{kTiles} * kPerTile;
  struct Case {
    std::string name;
    bool in_step;
    korvel_profile::GroupBy group_by;
    std::uint64_t bytes_a_sample;  // what the query may hold beyond the profile
  };
  const Case cases[] = {
      {"tiles in step, by kind", true, korvel_profile::GroupBy::Kind, 6},
      {"tiles in step, by kernel", true, korvel_profile::GroupBy::Kernel, 6},
      // Runs that never line up are stored (8 bytes each) and sorted a slice at a time.
      {"tiles apart, by kind", false, korvel_profile::GroupBy::Kind, 14},
  };
  std::optional<korvel_package::ProfileColumns> profiles[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<korvel_package::ProfileColumns>& profile = profiles[c.in_step ? 1 : 0];
    if (!profile) profile = minimal_samples(kTiles, kPerTile, c.in_step);
    const korvel_package::ProfileColumns& columns = *profile;
    ASSERT_EQ(korvel_package::sample_count(columns), kSamples);
    korvel_profile::Query q;
    q.group_by = c.group_by;
    ASSERT_TRUE(reset_peak());
    const std::uint64_t before = *status_bytes("VmRSS");
    const korvel_profile::QueryReport report = korvel_profile::query(columns, q);
    const std::uint64_t peak = *status_bytes("VmHWM");
    ASSERT_EQ(report.groups.size(), 1u);
    EXPECT_EQ(report.groups[0].sample_count, kSamples);
    const std::uint64_t held = peak > before ? peak - before : 0;
    RecordProperty(c.name + " bytes held", std::to_string(held));
    EXPECT_LE(held, c.bytes_a_sample * kSamples + (std::uint64_t{4} << 20))
        << "the query held " << held << " bytes for " << kSamples << " samples, " << column_bytes(columns)
        << " bytes of columns";
  }
}

}  // namespace
