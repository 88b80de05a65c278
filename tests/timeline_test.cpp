// Exact timeline binning: cycles per tile, bin and slot from the engine's
// common origin, offsets and durations.
#include "korvel/profile/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvel/profile.h"
#include "profile/internal/timeline_binner.h"
#include "query_fixtures.h"

namespace {

using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_profile::StepKind;
using korvel_profile::TimelineRequest;
using korvel_test::make_sample;

constexpr auto kExchange = ProfileStepKind::Exchange;
constexpr auto kCompute = ProfileStepKind::Compute;
constexpr auto kSync = ProfileStepKind::Synchronization;
constexpr auto kIdle = ProfileStepKind::Idle;

// Puts the samples on a single tile with physical tile 0 and a clock of 1'000'000'000 Hz. The
// braced pair fills physical tile first, then samples, as `TileProfile tile{0, {}}` does below.
ProfileReport one_tile(std::vector<korvel_package::CycleSample> samples) {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({0, std::move(samples)});
  return report;
}

// Cycles per kind (exchange, compute, synchronization, idle) of every bin of row 0.
using KindCycles = std::vector<std::vector<std::uint64_t>>;

// Reads only row 0 and only the first four slots of each cell, so kernel slots are dropped. The
// loop runs to layout.bin_count, so a timeline with no bins yields an empty vector, which is what
// the `{}` expectations compare against.
KindCycles kind_cycles(const korvel_profile::Timeline& t) {
  KindCycles bins;
  for (std::uint32_t b = 0; b < t.layout.bin_count; ++b) {
    const auto cell = korvel_profile::timeline_cell(t, 0, b);
    bins.push_back({cell[0], cell[1], cell[2], cell[3]});
  }
  return bins;
}

// Each case fixes the report, request and per-bin kind cycles. Wrap example: a sample from
// 4294967291 to 5 is 10 cycles, since 5 + 2^32 - 4294967291 = 10, and the next runs 5 to 15. The
// span is therefore 20, and two bins of 10 take one sample each. With 100 bins over a 3-cycle
// span, the layout gets only 3 bins.
TEST(Timeline, BinsSplitEverySampleExactly) {
  struct Case {
    std::string name;
    ProfileReport report;
    TimelineRequest request;
    KindCycles expected;
  };
  // from defaults to 0 and to stays open, so binning runs to the end of the samples' span unless a
  // case sets a window.
  const auto request = [](std::uint32_t bins, std::uint64_t from = 0, std::optional<std::uint64_t> to = {}) {
    TimelineRequest r;
    r.bin_count = bins;
    r.from_offset = from;
    r.to_offset = to;
    return r;
  };
  const Case cases[] = {
      {"one sample per bin", one_tile({make_sample(kExchange, 0, 10), make_sample(kCompute, 10, 20), make_sample(kSync, 20, 30)}),
       request(3), {{10, 0, 0, 0}, {0, 10, 0, 0}, {0, 0, 10, 0}}},
      // 10 cycles in 3 bins: [0,3) [3,6) [6,10).
      {"uneven bins have integer bounds", one_tile({make_sample(kIdle, 0, 10)}), request(3),
       {{0, 0, 0, 3}, {0, 0, 0, 3}, {0, 0, 0, 4}}},
      {"a sample on a bin boundary stays in its bin",
       one_tile({make_sample(kIdle, 0, 3), make_sample(kCompute, 3, 6), make_sample(kIdle, 6, 10)}), request(3),
       {{0, 0, 0, 3}, {0, 3, 0, 0}, {0, 0, 0, 4}}},
      {"a sample across a boundary is split", one_tile({make_sample(kIdle, 0, 2), make_sample(kSync, 2, 4), make_sample(kIdle, 4, 10)}),
       request(3), {{0, 0, 1, 2}, {0, 0, 1, 2}, {0, 0, 0, 4}}},
      {"a sample across many bins fills them", one_tile({make_sample(kIdle, 0, 1), make_sample(kCompute, 1, 9), make_sample(kIdle, 9, 10)}),
       request(5), {{0, 1, 0, 1}, {0, 2, 0, 0}, {0, 2, 0, 0}, {0, 2, 0, 0}, {0, 1, 0, 1}}},
      {"counter wrap inside a sample and between samples",
       one_tile({make_sample(kCompute, 4294967291u, 5), make_sample(kSync, 5, 15)}), request(2), {{0, 10, 0, 0}, {0, 0, 10, 0}}},
      {"a window cuts samples at both ends", one_tile({make_sample(kExchange, 0, 10), make_sample(kCompute, 10, 20)}),
       request(2, 5, 15), {{5, 0, 0, 0}, {0, 5, 0, 0}}},
      {"a window past the span bins nothing there", one_tile({make_sample(kCompute, 0, 10)}), request(2, 0, 20),
       {{0, 10, 0, 0}, {0, 0, 0, 0}}},
      {"more bins than cycles: one bin per cycle", one_tile({make_sample(kExchange, 0, 2), make_sample(kIdle, 2, 3)}),
       request(100), {{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}},
      {"a zero-length sample counts no cycle", one_tile({make_sample(kIdle, 0, 4), make_sample(kCompute, 4, 4)}), request(1),
       {{0, 0, 0, 4}}},
      {"overlapping samples each count in full", one_tile({make_sample(kIdle, 0, 4), make_sample(kCompute, 2, 4)}), request(1),
       {{0, 2, 0, 4}}},
      {"an empty report has no bins", ProfileReport{}, request(10), {}},
      {"a from past the to gives an empty range", one_tile({make_sample(kIdle, 0, 10)}), request(10, 8, 4), {}},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = korvel_profile::bin_timeline(c.report, c.request);
    // Only an empty report is checked for having no rows. In the backwards-range case the tile
    // still gets a row, and only the empty bin list is compared.
    if (c.report.tiles.empty()) {
      EXPECT_TRUE(t.layout.rows.empty());
    }
    EXPECT_EQ(kind_cycles(t), c.expected);
  }
}

// Only the four kind slots take part. A tie goes to the earliest kind in slot order, and an
// all-zero cell has no dominant kind.
TEST(Timeline, DominantKindBreaksTiesInKindOrder) {
  struct Case {
    std::vector<std::uint64_t> cell;
    std::optional<StepKind> expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, std::nullopt},
      {{5, 0, 0, 5}, StepKind::Exchange},
      {{0, 5, 5, 5}, StepKind::Compute},
      {{0, 0, 3, 3}, StepKind::Synchronization},
      {{1, 2, 3, 4}, StepKind::Idle},
      {{4, 4, 0, 0, 9, 9, 0}, StepKind::Exchange},  // kernel slots do not compete with kinds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvel_profile::dominant_kind(c.cell), c.expected) << ::testing::PrintToString(c.cell);
  }
  // dominant_kernel returns an index counted from the first kernel slot, slot 4. For {4, 4, 1} the
  // tie at slots 4 and 5 gives 0, the earlier one. For {1, 2, 3} the largest, slot 6, gives 2.
  // All-zero kernel slots, or a cell with no kernel slots at all, give nullopt.
  EXPECT_EQ(korvel_profile::dominant_kernel(std::vector<std::uint64_t>{0, 9, 0, 0, 4, 4, 1}), 0u);
  EXPECT_EQ(korvel_profile::dominant_kernel(std::vector<std::uint64_t>{0, 9, 0, 0, 1, 2, 3}), 2u);
  EXPECT_EQ(korvel_profile::dominant_kernel(std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(korvel_profile::dominant_kernel(std::vector<std::uint64_t>{0, 9, 0, 0}), std::nullopt);
}

TEST(Timeline, RowsFollowTheSelectedTilesInTileOrder) {
  ProfileReport report;
  report.tiles.push_back({7, {make_sample(kCompute, 100, 110)}});
  report.tiles.push_back({3, {make_sample(kIdle, 120, 130)}});  // 20 cycles after tile 7's start
  report.tiles.push_back({5, {}});
  report.tiles.push_back({3, {make_sample(kSync, 100, 105)}});

  // With a default request, the 30-cycle span from origin 100 to 130 comes out as 30 bins, one
  // cycle each.
  const auto all = korvel_profile::bin_timeline(report, {});
  // Rows hold indexes into report.tiles, ordered by physical tile, with ties in list order. Tile 5
  // keeps a row even though it has no samples.
  EXPECT_EQ(all.layout.rows, (std::vector<std::uint32_t>{1, 3, 2, 0}));  // 3, 3 (list order), 5, 7
  EXPECT_EQ(all.layout.span_cycles, 30u);
  EXPECT_EQ(all.layout.bin_count, 30u);
  // Row 0 is report.tiles[1], tile 3 with idle from 120 to 130. Offset 20 from origin 100 is bin
  // 20, and slot 3 is idle.
  EXPECT_EQ(korvel_profile::timeline_cell(all, 0, 20)[3], 1u);  // tile 3's idle at offset 20

  TimelineRequest some;
  // Tile 9 is not in the report and adds no row, while both entries with physical tile 3 are
  // selected.
  some.tiles = {3, 9};
  EXPECT_EQ(korvel_profile::bin_timeline(report, some).layout.rows, (std::vector<std::uint32_t>{1, 3}));
}

// A profile of 10 cycles gets 10 bins whatever was asked, so a caller that
// reads the bins it asked for reaches past the timeline: those cells, and
// those of a row that is not there, are empty rather than other memory.
TEST(Timeline, CellsOutsideTheTimelineAreEmpty) {
  // 800 bins are asked for a 10-cycle profile; the layout caps the count at one bin per cycle.
  TimelineRequest request;
  request.bin_count = 800;
  const auto t = korvel_profile::bin_timeline(one_tile({make_sample(kCompute, 0, 10)}), request);
  ASSERT_EQ(t.layout.bin_count, 10u);
  EXPECT_EQ(korvel_profile::timeline_cell(t, 0, 9)[1], 1u);
  // Covers a bin just past the end, the bin the caller asked for, a row that does not exist, and
  // the largest row index. Each must return an empty span.
  for (const auto& [row, bin] : {std::pair<std::size_t, std::uint32_t>{0, 10}, {0, 799}, {1, 0}, {SIZE_MAX, 0}}) {
    EXPECT_TRUE(korvel_profile::timeline_cell(t, row, bin).empty()) << "row " << row << ", bin " << bin;
  }
  // An empty cell passed to dominant_kind gives nullopt rather than reading past the span.
  EXPECT_EQ(korvel_profile::dominant_kind(korvel_profile::timeline_cell(t, 0, 100)), std::nullopt);
}

// Kernels are ranked by compute cycles inside the view. big has 30, and small and also-small have
// 10 each. The empty kernel name is not ranked.
TEST(Timeline, KernelsRankedByComputeCyclesInView) {
  ProfileReport report = one_tile({make_sample(kCompute, 0, 10, "small"), make_sample(kCompute, 10, 40, "big"),
                                   make_sample(kCompute, 40, 50, "also-small"), make_sample(kCompute, 50, 60, ""),
                                   make_sample(kSync, 60, 100), make_sample(kCompute, 100, 105, "late")});
  TimelineRequest request;
  request.bin_count = 10;
  // The view ends at offset 100, so "late", from 100 to 105, adds nothing to the ranking.
  request.to_offset = 100;  // "late" is out of view
  // Two ranked kernels give a cell of four kind slots, one slot per ranked kernel (4 and 5), and
  // an others slot (6). That is the 7 asserted below.
  request.kernel_count = 2;
  const auto t = korvel_profile::bin_timeline(report, request);
  // 30 cycles, then 10 and 10 with the name deciding.
  EXPECT_EQ(t.layout.kernels, (std::vector<std::string>{"big", "also-small"}));
  ASSERT_EQ(t.layout.slot_count, 7u);
  // Copies the span into a vector so whole cells can be compared with EXPECT_EQ.
  const auto cell = [&](std::uint32_t bin) {
    const auto c = korvel_profile::timeline_cell(t, 0, bin);
    return std::vector<std::uint64_t>(c.begin(), c.end());
  };
  // Bins are 10 cycles wide here. Bin 2 (20 to 30) is inside "big", so it goes to slot 4. Bin 4
  // (40 to 50) is "also-small", so it goes to slot 5. Bin 6 is the synchronization sample, which
  // has no kernel slot.
  EXPECT_EQ(cell(0), (std::vector<std::uint64_t>{0, 10, 0, 0, 0, 0, 10}));  // "small" among the others
  EXPECT_EQ(cell(2), (std::vector<std::uint64_t>{0, 10, 0, 0, 10, 0, 0}));
  EXPECT_EQ(cell(4), (std::vector<std::uint64_t>{0, 10, 0, 0, 0, 10, 0}));
  EXPECT_EQ(cell(5), (std::vector<std::uint64_t>{0, 10, 0, 0, 0, 0, 10}));  // no kernel: the others too
  EXPECT_EQ(cell(6), (std::vector<std::uint64_t>{0, 0, 10, 0, 0, 0, 0}));
}

// A kind or kernel choice bins only those samples, on the whole report's
// origin and span; the records and the columns agree, and a kernel the
// profile never names leaves every cell empty.
TEST(Timeline, KindAndKernelChooseTheSamplesBinned) {
  // Over 0 to 50 in 5 bins of 10 cycles, the filter changes which samples are counted but not
  // where the bins lie.
  const ProfileReport report =
      one_tile({make_sample(kExchange, 0, 10), make_sample(kCompute, 10, 30, "gemm"), make_sample(kCompute, 30, 40, "add"),
                make_sample(kSync, 40, 50)});
  // Bins both the record form and the column form of the report, and requires the same cycles from
  // each.
  const auto binned = [&](std::optional<ProfileStepKind> kind, std::optional<std::string> kernel) {
    TimelineRequest request;
    request.bin_count = 5;
    request.kind = kind;
    request.kernel = kernel;
    const auto from_records = korvel_profile::bin_timeline(report, request);
    const auto from_columns = korvel_profile::bin_timeline(korvel_package::to_columns(report), request);
    EXPECT_EQ(from_records.cycles, from_columns.cycles);
    EXPECT_EQ(from_records.layout.to_offset, 50u);  // the span of every sample, chosen or not
    return kind_cycles(from_records);
  };
  // Every cell zero: the result expected when no sample passes the filter.
  const KindCycles empty(5, std::vector<std::uint64_t>(4, 0));
  const struct {
    std::string name;
    std::optional<ProfileStepKind> kind;
    std::optional<std::string> kernel;
    KindCycles expected;
  } cases[] = {
      {"compute", kCompute, std::nullopt, {{0, 0, 0, 0}, {0, 10, 0, 0}, {0, 10, 0, 0}, {0, 10, 0, 0}, {0, 0, 0, 0}}},
      {"sync", kSync, std::nullopt, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 10, 0}}},
      {"gemm", std::nullopt, "gemm", {{0, 0, 0, 0}, {0, 10, 0, 0}, {0, 10, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"no kernel", std::nullopt, "", {{10, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 10, 0}}},
      {"absent kernel", std::nullopt, "absent", empty},
      {"gemm but exchange", kExchange, "gemm", empty},
  };
  // With kernel "", only the samples without a kernel name pass. Those are the exchange in bin 0
  // and the synchronization in bin 4; the named compute samples are left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(binned(c.kind, c.kernel), c.expected);
  }
}

// A range up to the largest 64-bit value, split into 7 bins, so bin widths are not whole and any
// naive width times index would overflow.
TEST(Timeline, BoundsStayExactForHugeRanges) {
  ProfileReport report = one_tile({make_sample(kCompute, 0, 10)});
  TimelineRequest request;
  request.to_offset = ~std::uint64_t{0};
  request.bin_count = 7;
  const auto layout = korvel_profile::plan_timeline(report, request);
  for (std::uint32_t b = 0; b < layout.bin_count; ++b) {
    SCOPED_TRACE(b);
    const std::uint64_t start = korvel_profile::bin_start(layout, b);
    const std::uint64_t next = korvel_profile::bin_start(layout, b + 1);
    // Every bin must be non-empty. bin_of must map both its first and its last cycle back to the
    // same bin, so bin_start and bin_of invert each other exactly.
    ASSERT_LT(start, next);
    EXPECT_EQ(korvel_profile::bin_of(layout, start), b);
    EXPECT_EQ(korvel_profile::bin_of(layout, next - 1), b);
  }
  // The bound after the last bin lands exactly on to_offset, with no rounding lost.
  EXPECT_EQ(korvel_profile::bin_start(layout, layout.bin_count), request.to_offset);
  const auto t = korvel_profile::bin_timeline(report, request);
  // Each bin is about 2.6e18 cycles wide, so the whole 10-cycle compute sample falls in bin 0.
  EXPECT_EQ(korvel_profile::timeline_cell(t, 0, 0)[1], 10u);
}

// Over whole generated profiles, every bin count and window adds up per tile
// and kind to the query's work cycles of the samples clipped to the window.
TEST(Timeline, AgreesWithTheQueryOnGeneratedProfiles) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 6, .superstep_count = 30, .seed = 5});
  // Offsets below are measured from this common origin, and the span is measured from it too.
  const std::uint32_t base = korvel_profile::cycle_origin(report);
  const std::uint64_t span = korvel_profile::profile_span(report, base);
  struct Window {
    std::uint64_t from, to;
    std::uint32_t bins;
  };
  // Windows tried: the whole span at 1 and at 997 bins, an inner window, and one that runs 1000
  // cycles past the span with 4096 bins.
  for (const Window w : {Window{0, span, 1}, Window{0, span, 997}, Window{span / 3, span / 2, 64},
                         Window{span / 5, span + 1000, 4096}}) {
    SCOPED_TRACE(::testing::Message() << w.from << ".." << w.to << " in " << w.bins);
    TimelineRequest request;
    request.from_offset = w.from;
    request.to_offset = w.to;
    request.bin_count = w.bins;
    const auto t = korvel_profile::bin_timeline(report, request);
    for (std::size_t row = 0; row < t.layout.rows.size(); ++row) {
      const auto& tile = report.tiles[t.layout.rows[row]];
      std::map<int, std::uint64_t> expected, binned;
      for (const auto& s : tile.samples) {
        // The reference clips each sample to [from, to) by plain max and min, then adds the
        // overlap to its kind.
        const std::uint64_t start = std::max(korvel_profile::sample_offset(s, base), w.from);
        const std::uint64_t end = std::min(korvel_profile::sample_offset(s, base) + korvel_profile::duration(s), w.to);
        if (start < end) expected[static_cast<int>(s.step.kind)] += end - start;
      }
      for (std::uint32_t b = 0; b < t.layout.bin_count; ++b) {
        const auto cell = korvel_profile::timeline_cell(t, row, b);
        std::uint64_t in_bin = 0;
        for (int k = 0; k < 4; ++k) {
          // Zero cells are kept out of the map, so `binned` has keys only for kinds with cycles.
          // That matches `expected`, which gets an entry only when start < end.
          if (cell[k] != 0) binned[k] += cell[k];
          in_bin += cell[k];
        }
        // The kind cycles of one bin, summed, must not exceed the bin's width as given by
        // bin_start.
        ASSERT_LE(in_bin, korvel_profile::bin_start(t.layout, b + 1) - korvel_profile::bin_start(t.layout, b));
      }
      EXPECT_EQ(binned, expected) << "tile " << tile.physical_tile;
    }
    // Only over the exact whole span do the binned totals compare with the query, whose groups
    // cover every sample.
    if (w.from == 0 && w.to == span) {
      // And over the whole span, the query's own figures.
      korvel_profile::Query q;
      q.group_by = korvel_profile::GroupBy::Kind;
      const auto answer = korvel_profile::query(report, q);
      std::map<std::string, std::uint64_t> work;
      for (std::size_t row = 0; row < t.layout.rows.size(); ++row) {
        for (std::uint32_t b = 0; b < t.layout.bin_count; ++b) {
          const auto cell = korvel_profile::timeline_cell(t, row, b);
          // Keys are the query's kind words, so group.name can be looked up directly.
          for (int k = 0; k < 4; ++k) work[std::string(korvel_profile::step_kind_word(static_cast<StepKind>(k)))] += cell[k];
        }
      }
      for (const auto& group : answer.groups) EXPECT_EQ(work[group.name], group.work_cycles) << group.name;
    }
  }
}

}  // namespace

namespace {

// Samples that each span nearly the whole counter, binned at 16384 bins: the
// binning must cost about one step per sample plus one per cell, not one per
// bin a sample crosses (which here would be 4000 x 16384 steps). Listed
// backwards, their changes of count are put in order first, one step per bin
// and per change more.
TEST(Timeline, BinningWorkIsLinearInSamplesPlusBins) {
  struct Case {
    const char* name;
    bool backwards;
  };
  for (const Case c : {Case{"in time order", false}, Case{"backwards", true}}) {
    SCOPED_TRACE(c.name);
    korvel_package::TileProfile tile{0, {}};
    for (std::uint32_t n = 0; n < 4000; ++n) {
      const std::uint32_t i = c.backwards ? 3999 - n : n;
      // End i - 2 wraps below start, so every sample lasts 2^32 - 2 cycles. For i = 0 the end is
      // 0xfffffffe. Every third sample is idle, the rest compute, with kernel names alternating
      // even and odd.
      auto sample = make_sample(i % 3 == 0 ? kIdle : kCompute, i, i - 2, i % 2 == 0 ? "even" : "odd");
      tile.samples.push_back(sample);
    }
    const ProfileReport report = one_tile(tile.samples);
    const auto columns = korvel_package::to_columns(report);
    TimelineRequest request;
    request.bin_count = 16384;
    // One ranked kernel, so compute cycles go to slot 4 or to the others slot 5.
    request.kernel_count = 1;
    const korvel_profile::TimelineLayout layout = korvel_profile::plan_timeline(columns, request);
    ASSERT_EQ(layout.bin_count, 16384u);

    // Drives the internal binner directly, because only it exposes the step count read as work().
    korvel_profile::internal::TimelineBinner binner(layout);
    // The caller sizes the buffer as bins times slots and hands it to begin. Samples are added
    // between begin and end.
    std::vector<std::uint64_t> cells(std::size_t{layout.bin_count} * layout.slot_count);
    binner.begin(cells);
    for (const auto& sample : tile.samples) {
      // The subtraction is done in 32 bits, so a start before the base wraps as a counter would.
      // The end is then clipped to to_offset.
      const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - layout.base);
      const std::uint64_t end = std::min<std::uint64_t>(offset + korvel_profile::duration(sample), layout.to_offset);
      const bool compute = sample.step.kind == kCompute;
      // Kernel slot 0 means no kernel slot for non-compute samples. Compute samples go to slot 4
      // if they carry layout.kernels[0], else to slot 5.
      const std::uint32_t kernel = !compute ? 0 : sample.step.kernel == layout.kernels[0] ? 4 : 5;
      binner.add({offset, end}, static_cast<std::uint32_t>(sample.step.kind), kernel);
    }
    binner.end();
    const std::size_t changes = 4 * tile.samples.size();  // at most two opens and two closes a sample
    EXPECT_LE(binner.work(), tile.samples.size() + cells.size() + (c.backwards ? layout.bin_count + 1 + changes : 0));

    // And the cells are those of the public binning, and of plain arithmetic:
    // every bin is covered by every sample but for the few first cycles.
    std::vector<std::uint64_t> public_cells(cells.size());
    // The public per-tile binning, fed the same columns, must produce the same cells as the driven
    // binner.
    korvel_profile::bin_tile(layout, columns, 0, public_cells);
    EXPECT_EQ(public_cells, cells);
    std::uint64_t compute_cycles = 0;
    // Slot 1 is compute, summed over all bins.
    for (std::uint32_t b = 0; b < layout.bin_count; ++b) compute_cycles += cells[b * layout.slot_count + 1];
    std::uint64_t expected = 0;
    for (const auto& sample : tile.samples) {
      if (sample.step.kind != kCompute) continue;
      const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - layout.base);
      // Each compute sample counts from its offset to its clipped end.
      expected += std::min<std::uint64_t>(offset + korvel_profile::duration(sample), layout.to_offset) - offset;
    }
    EXPECT_EQ(compute_cycles, expected);
  }
}

// Every cell against the overlap of each sample with each bin, computed
// plainly from bin_start: random samples short and long (past the bins
// taken one by one), overlapping, nested and out of order, with kernels,
// over ranges whose width does not divide by the bin count, one wide
// enough that bin times width passes 64 bits.
TEST(Timeline, CellsAreTheOverlapOfSamplesAndBins) {
  struct Case {
    const char* name;
    std::uint32_t bins;
    std::uint64_t from;
    std::optional<std::uint64_t> to;
    bool in_order;
  };
  const Case cases[] = {
      {"samples in time order", 997, 0, {}, true},
      {"samples in any order", 997, 0, {}, false},
      {"a window inside the span", 1500, 12'345, 3'000'000'001, false},
      {"a range past the span", 4099, 0, 9'000'000'007, false},
      {"a range so wide that bin times width passes 64 bits", 4099, 0, 10'000'000'000'000'007, false},
  };
  const char* const kernels[] = {"alpha", "beta", "gamma", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding with the bin count makes each case draw the same samples on every run.
    std::mt19937_64 random(c.bins);
    std::vector<korvel_package::CycleSample> samples;
    std::uint32_t at = 1000;
    for (int i = 0; i < 400; ++i) {
      // About a quarter of the samples are long (up to 4e9 cycles), longer than a bin. The rest
      // are under 3e6 cycles.
      const std::uint32_t length = random() % 4 == 0 ? static_cast<std::uint32_t>(random() % 4'000'000'000u)
                                                     : static_cast<std::uint32_t>(random() % 3'000'000);
      // Out-of-order starts fall anywhere in the 32-bit counter, so they land before and after the
      // base.
      const std::uint32_t start = c.in_order ? at : static_cast<std::uint32_t>(random());
      const auto kind = static_cast<ProfileStepKind>(random() % 4);
      samples.push_back(make_sample(kind, start, start + length, kind == kCompute ? kernels[random() % 4] : ""));
      at += c.in_order ? length + static_cast<std::uint32_t>(random() % 1000) : 0;
      // Steps the next start back by half of this sample's length, so it overlaps or nests.
      if (c.in_order && random() % 8 == 0) at -= length / 2;  // overlap the one before
    }
    const ProfileReport report = one_tile(samples);
    TimelineRequest request;
    request.bin_count = c.bins;
    request.from_offset = c.from;
    request.to_offset = c.to;
    request.kernel_count = 2;
    const korvel_profile::Timeline t = korvel_profile::bin_timeline(report, request);
    const korvel_profile::TimelineLayout& layout = t.layout;
    ASSERT_EQ(layout.bin_count, c.bins);

    std::vector<std::uint64_t> expected(t.cycles.size());
    for (const auto& sample : samples) {
      // The offset is taken with the same 32-bit wrap the binner uses, then clipped to the
      // layout's from and to.
      const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - layout.base);
      const std::uint64_t start = std::max(offset, layout.from_offset);
      const std::uint64_t end = std::min(offset + korvel_profile::duration(sample), layout.to_offset);
      std::uint32_t kernel_slot = 0;
      if (sample.step.kind == kCompute) {
        // A compute kernel not among the two ranked names, "" included unless ranked, gives find's
        // end. That is index 2, slot 4 + 2, the others slot.
        const auto named = std::find(layout.kernels.begin(), layout.kernels.end(), sample.step.kernel);
        kernel_slot = korvel_profile::kTimelineKindSlots + static_cast<std::uint32_t>(named - layout.kernels.begin());
      }
      // A sample-by-bin loop, slow but plain. It is the reference for the binner's result.
      for (std::uint32_t b = 0; b < layout.bin_count; ++b) {
        const std::uint64_t lo = std::max(start, korvel_profile::bin_start(layout, b));
        const std::uint64_t hi = std::min(end, korvel_profile::bin_start(layout, b + 1));
        if (lo >= hi) continue;
        // The kind slot is the kind's numeric value. The kernel slot gets the same overlap only
        // for compute samples, where kernel_slot is non-zero.
        expected[b * layout.slot_count + static_cast<std::uint32_t>(sample.step.kind)] += hi - lo;
        if (kernel_slot != 0) expected[b * layout.slot_count + kernel_slot] += hi - lo;
      }
    }
    EXPECT_EQ(t.cycles, expected);
  }
}

}  // namespace
