// The viewer's window index against the query engine: the samples a window
// lists are the engine's samples that overlap it, the bins add up to their
// cycles, and a sample is found by its tile and offset, on awkward profiles
// (wrapping counters, tiles out of order or listed twice, empty samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "korvel/package/profile_columns.h"
#include "korvel/package/words.h"
#include "korvel/profile/query.h"
#include "serve/window_index.h"
#include "support/builders.h"
#include "support/random_case.h"

namespace {

using korvel_package::ProfileColumns;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_profile::SampleRecord;
using korvel_test::make_sample;

// Every sample as the engine lists it, with offsets on its time axis.
std::vector<SampleRecord> engine_samples(const ProfileReport& report, korvel_profile::Query query = {}) {
  // ~0 is the largest uint64, so the engine lists every sample instead of a capped few.
  query.sample_limit = ~std::uint64_t{0};
  return korvel_profile::query(report, query).samples;
}

// Rebuilds the engine's SampleRecord for column sample s so index answers can be compared to the
// engine's directly.
SampleRecord record_of(const ProfileColumns& columns, const korvel_tool::WindowIndex& index, std::uint64_t s) {
  SampleRecord record;
  // The tile is the last one whose first sample index is at most s: with offsets {0, 4, 6} and s =
  // 5, upper_bound points at 6 and one step back gives tile entry 1; an empty tile shares its
  // start with the next, and upper_bound passes both.
  const auto after = std::upper_bound(columns.tile_sample_offsets.begin(), columns.tile_sample_offsets.end(), s);
  record.physical_tile = columns.physical_tile[static_cast<std::size_t>(after - columns.tile_sample_offsets.begin() - 1)];
  record.offset = korvel_tool::sample_offset_at(columns, index, s);
  record.duration = korvel_tool::sample_duration_at(columns, s);
  record.phase = columns.phase[s];
  record.epoch = columns.epoch[s];
  record.kind = std::string(korvel_package::step_kind_word(columns.kind[s]));
  record.kernel = std::string(korvel_package::text(columns, columns.kernel[s]));
  record.operation = std::string(korvel_package::text(columns, columns.operation[s]));
  // metadata_offsets[s] up to metadata_offsets[s + 1] is sample s's slice of the metadata column.
  for (std::uint32_t m = columns.metadata_offsets[s]; m < columns.metadata_offsets[s + 1]; ++m) {
    record.metadata.push_back({std::string(korvel_package::text(columns, columns.metadata[m].name)),
                               std::string(korvel_package::text(columns, columns.metadata[m].value))});
  }
  return record;
}

// Every field of a record, used only to sort both lists into one order; '\0' after each name and
// value keeps ("ab", "c") and ("a", "bc") apart.
auto full_key(const SampleRecord& r) {
  std::string metadata;
  for (const auto& entry : r.metadata) metadata += entry.name + '\0' + entry.value + '\0';
  return std::make_tuple(r.physical_tile, r.offset, r.duration, r.kind, r.kernel, r.operation, r.phase, r.epoch,
                         metadata);
}

// The window is [from, to) and a sample covers [offset, offset + duration); an empty sample never
// overlaps. For the window 196-197, a sample at 196 lasting 800 overlaps since 196 < 197 and 996 >
// 196.
bool overlaps(const SampleRecord& r, std::uint64_t from, std::uint64_t to) {
  return r.duration > 0 && r.offset < to && r.offset + r.duration > from;
}

// Checks one window against the engine; `query` carries the same filters.
void expect_window_matches(const ProfileReport& report, const ProfileColumns& columns,
                           const korvel_tool::WindowIndex& index, const korvel_tool::WindowRequest& request,
                           const korvel_profile::Query& query, const std::string& label) {
  std::vector<SampleRecord> expected;
  for (SampleRecord& r : engine_samples(report, query)) {
    if (overlaps(r, request.from, request.to)) expected.push_back(std::move(r));
  }
  const korvel_tool::WindowAnswer answer = korvel_tool::answer_window(columns, index, request);
  // Past the limit, the answer must carry no samples and must give per-tile bins plus the true
  // overlapping count instead.
  if (expected.size() > request.limit) {
    ASSERT_TRUE(answer.truncated) << label;
    EXPECT_TRUE(answer.samples.empty()) << label;
    EXPECT_EQ(answer.overlapping, expected.size()) << label;
    // Each tile's bins hold exactly its samples' cycles inside each bin.
    std::map<std::uint32_t, std::vector<std::array<std::uint64_t, 4>>> wanted;
    // Each listed tile must appear once; its expected bins start as zeros, one row of four
    // counters per bin.
    for (const auto& tile : answer.bins) {
      EXPECT_EQ(wanted.count(columns.physical_tile[tile.tile_index]), 0U) << label << ": a tile's bins twice";
      wanted[columns.physical_tile[tile.tile_index]].assign(answer.bin_count, {});
    }
    for (const SampleRecord& r : expected) {
      auto& bins = wanted[r.physical_tile];
      // A sample's tile having no bins means the answer left out a tile that has overlapping
      // samples.
      ASSERT_FALSE(bins.empty()) << label << ": no bins for tile " << r.physical_tile;
      // The kind indexes one of the four counters kept per bin.
      const auto kind = static_cast<std::size_t>(*korvel_package::parse_step_kind(r.kind));
      for (std::uint64_t b = 0; b < answer.bin_count; ++b) {
        const std::uint64_t begin = korvel_tool::bin_edge(request.from, request.to, answer.bin_count, b);
        const std::uint64_t end = korvel_tool::bin_edge(request.from, request.to, answer.bin_count, b + 1);
        const std::uint64_t first = std::max(begin, r.offset);
        const std::uint64_t last = std::min(end, r.offset + r.duration);
        // Cycles are clipped to the bin: a bin from 100 to 200 and a sample at 150 lasting 100 add
        // 50.
        if (first < last) bins[b][kind] += last - first;
      }
    }
    std::map<std::uint32_t, std::vector<std::array<std::uint64_t, 4>>> got;
    // Bins are summed per physical tile, so got and wanted are keyed alike.
    for (const auto& tile : answer.bins) {
      auto& bins = got[columns.physical_tile[tile.tile_index]];
      if (bins.empty()) bins.assign(answer.bin_count, {});
      for (std::size_t b = 0; b < tile.cycles.size(); ++b) {
        for (std::size_t k = 0; k < 4; ++k) bins[b][k] += tile.cycles[b][k];
      }
    }
    EXPECT_EQ(got, wanted) << label;
    return;
  }
  // Within the limit, every overlapping sample is listed and no bins are needed.
  ASSERT_FALSE(answer.truncated) << label;
  EXPECT_EQ(answer.overlapping, expected.size()) << label;
  std::vector<SampleRecord> listed;
  for (const std::uint64_t s : answer.samples) listed.push_back(record_of(columns, index, s));
  // The index must list samples in (tile, offset) order.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const SampleRecord& a, const SampleRecord& b) {
    return std::tie(a.physical_tile, a.offset) < std::tie(b.physical_tile, b.offset);
  })) << label << ": not in (tile, offset) order";
  auto by_key = [](const SampleRecord& a, const SampleRecord& b) { return full_key(a) < full_key(b); };
  // Both lists are then sorted by every field, so samples that tie on tile and offset still
  // compare as the same set.
  std::sort(listed.begin(), listed.end(), by_key);
  std::sort(expected.begin(), expected.end(), by_key);
  EXPECT_EQ(listed, expected) << label;
}

// Tile 7 out of order and listed twice, tile 3 across the counter's wrap,
// an empty sample, and samples that reach back over later ones.
ProfileReport awkward_report() {
  using K = ProfileStepKind;
  // make_sample takes a start and an end counter, so tile 3's compute from 40 to 1000 lasts 960
  // and starts at offset 96 + 40 = 136.
  return korvel_test::report_of(1000, {
      {7, {make_sample(K::Compute, 500, 700, "b"), make_sample(K::Exchange, 100, 900, "a"),
           make_sample(K::Idle, 300, 300), make_sample(K::Compute, 50, 60, "b")}},
      {3, {make_sample(K::Synchronization, 4294967200u, 40), make_sample(K::Compute, 40, 1000, "a")}},
      {7, {make_sample(K::Compute, 200, 250, "c")}},
      {5, {}},
  });
}

TEST(ViewerWindow, ListsWhatTheEngineListsOverAWindow) {
  const ProfileReport report = awkward_report();
  const ProfileColumns columns = korvel_package::to_columns(report);
  const korvel_tool::WindowIndex index = korvel_tool::build_window_index(columns);
  // The origin is tile 3's start (4294967200): offsets are +96 from raw counters past the wrap.
  EXPECT_EQ(index.origin, 4294967200u);
  // The span ends where the last sample ends: counter 1000 is offset 96 + 1000.
  EXPECT_EQ(index.span, 96u + 1000u);
  // The windows probe edges: the first cycle (0-1), tile 7's exchange start (196-197), around the
  // empty idle sample at 396, exactly the compute at 146-156 and its last cycle, the profile's
  // last cycle (1095-1096), and past its end.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {
      {0, 2000}, {0, 1}, {150, 160}, {196, 197}, {395, 397}, {396, 397}, {146, 156}, {155, 157}, {1095, 1096},
      {1096, 5000}, {600, 700}};
  for (const auto& [from, to] : windows) {
    korvel_tool::WindowRequest request;
    request.from = from;
    request.to = to;
    expect_window_matches(report, columns, index, request, {}, "window " + std::to_string(from) + "-" + std::to_string(to));
  }
  // The explicit answer for one window, in case the engine and the index agree on a mistake.
  korvel_tool::WindowRequest request;
  request.from = 396;  // counters 300 to 504
  request.to = 600;
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> got;
  for (const std::uint64_t s : korvel_tool::answer_window(columns, index, request).samples) {
    const SampleRecord r = record_of(columns, index, s);
    got.emplace_back(r.physical_tile, r.offset, r.duration);
  }
  // The idle sample at 396 is empty and left out, and tile 7's second compute ends at 346, before
  // the window.
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> expected = {
      {3, 136, 960}, {7, 196, 800}, {7, 596, 200}};
  EXPECT_EQ(got, expected);
}

TEST(ViewerWindow, FiltersAndBinsAgreeWithTheEngineOnRandomProfiles) {
  // A fixed seed makes every run draw the same 200 profiles.
  korvel_test::RandomSource source(24);
  for (int round = 0; round < 200; ++round) {
    const korvel_test::EngineCase c = korvel_test::make_engine_case(source);
    if (c.reports.empty()) continue;
    const ProfileReport& report = c.reports.front();
    const ProfileColumns columns = korvel_package::to_columns(report);
    const korvel_tool::WindowIndex index = korvel_tool::build_window_index(columns);
    for (int w = 0; w < 4; ++w) {
      korvel_tool::WindowRequest request;
      korvel_profile::Query query;
      // Two past the span lets a window start at or after the profile's end.
      const std::uint64_t reach = index.span + 2;
      request.from = source.below(reach);
      // The first window of a round may cover the whole profile, the others are at most 64 wide;
      // to always stays above from.
      request.to = request.from + 1 + source.below(w == 0 ? reach : 64);
      // One request in three gets a limit of 0 to 3, often forcing the truncated, binned answer.
      request.limit = source.below(3) == 0 ? source.below(4) : 100000;
      request.bin_count = static_cast<std::uint32_t>(1 + source.below(7));
      if (source.below(3) == 0) {
        // The same number is given as both the window's and the engine's kind.
        request.kind = static_cast<ProfileStepKind>(source.below(4));
        query.kind = static_cast<korvel_profile::StepKind>(*request.kind);
      }
      if (source.below(3) == 0 && korvel_package::text_count(columns) > 1) {
        // The id is drawn from all texts in the profile, not only kernel names, so the filter
        // often selects nothing.
        const auto id = static_cast<korvel_package::TextId>(source.below(korvel_package::text_count(columns)));
        request.kernel = id;
        query.kernel = std::string(korvel_package::text(columns, id));
      }
      if (source.below(3) == 0 && korvel_package::tile_count(columns) > 0) {
        const std::uint32_t tile = columns.physical_tile[source.below(korvel_package::tile_count(columns))];
        request.tiles = {tile};
        query.tiles = {tile};
      }
      expect_window_matches(report, columns, index, request, query,
                            "round " + std::to_string(round) + " window " + std::to_string(w));
      // Stops at the first failing round so one mistake is not repeated for hundreds of windows.
      if (HasFailure()) return;
    }
  }
}

TEST(ViewerWindow, FindsEachSampleByTileAndOffset) {
  korvel_test::RandomSource source(7);
  for (int round = 0; round < 100; ++round) {
    const korvel_test::EngineCase c = korvel_test::make_engine_case(source);
    if (c.reports.empty()) continue;
    const ProfileColumns columns = korvel_package::to_columns(c.reports.front());
    const korvel_tool::WindowIndex index = korvel_tool::build_window_index(columns);
    for (std::uint64_t s = 0; s < korvel_package::sample_count(columns); ++s) {
      const SampleRecord wanted = record_of(columns, index, s);
      const auto found = korvel_tool::find_sample(columns, index, wanted.physical_tile, wanted.offset);
      ASSERT_TRUE(found.has_value()) << "round " << round << " sample " << s;
      const SampleRecord got = record_of(columns, index, *found);
      // Only tile and offset are compared, since two samples of one tile may start at the same
      // offset.
      EXPECT_EQ(std::tie(got.physical_tile, got.offset), std::tie(wanted.physical_tile, wanted.offset));
    }
  }
}

TEST(ViewerWindow, FindsNothingWhereNoSampleStarts) {
  const ProfileColumns columns = korvel_package::to_columns(awkward_report());
  const korvel_tool::WindowIndex index = korvel_tool::build_window_index(columns);
  // Tile 5 is empty, tile 9 is not listed, and tile 7's exchange covers 197 but starts at 196.
  for (const auto& [tile, offset] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{{5, 0}, {9, 0}, {7, 197}}) {
    // Each of these must give no sample.
    EXPECT_FALSE(korvel_tool::find_sample(columns, index, tile, offset).has_value()) << tile << " " << offset;
  }
  // The second entry of tile 7 is found too.
  EXPECT_TRUE(korvel_tool::find_sample(columns, index, 7, 296).has_value());
}

// A request marked kernel_missing selects no sample even though its window reaches past the whole
// profile, and with nothing selected it is not truncated.
TEST(ViewerWindow, KernelNotInTheProfileSelectsNothing) {
  const ProfileColumns columns = korvel_package::to_columns(awkward_report());
  const korvel_tool::WindowIndex index = korvel_tool::build_window_index(columns);
  korvel_tool::WindowRequest request;
  request.to = 5000;
  request.kernel_missing = true;
  const auto answer = korvel_tool::answer_window(columns, index, request);
  EXPECT_FALSE(answer.truncated);
  EXPECT_TRUE(answer.samples.empty());
}

}  // namespace
