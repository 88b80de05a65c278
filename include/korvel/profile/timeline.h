// korvel/profile/timeline.h
//
// Exact binning of a report's tiles over time, for pictures: per tile and per
// slice of time (a bin), the cycles spent in each kind of step and, when asked,
// in each of the kernels that take the most compute cycles. Every figure comes
// from the query engine's common origin, offsets and durations, so a picture
// and a query over the same report agree.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::TimelineRequest request;
//   request.bin_count = 800;                    // one bin per pixel column
//   request.kernel_count = 8;                   // the eight busiest kernels get slots
//   korvel_profile::Timeline t = korvel_profile::bin_timeline(report, request);
//   auto cell = korvel_profile::timeline_cell(t, 3, 100);  // row 3, bin 100
//   korvel_profile::dominant_kind(cell);        // e.g. StepKind::Compute
//   korvel_profile::dominant_kernel(cell);      // e.g. 0: t.layout.kernels[0]
//
// Bin b covers the offsets [bin_start(b), bin_start(b + 1)), with integer
// bounds from_offset + floor(b * (to - from) / bin_count), so every cycle of the
// range falls in exactly one bin and a sample's cycles are split between the
// bins it crosses without rounding.
#ifndef KORVEL_PROFILE_TIMELINE_H_
#define KORVEL_PROFILE_TIMELINE_H_

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"
#include "korvel/profile/query.h"

namespace korvel_profile {

// Slots 0 to 3 of a cell hold the cycles of each StepKind (all compute steps in
// slot 1); with kernels, slot 4 + k holds the compute cycles of kernels[k] and
// the last slot those of every other compute step (no kernel included).
inline constexpr std::uint32_t kTimelineKindSlots = 4;

// What to bin. Offsets are cycles after the report's common cycle origin.
struct TimelineRequest {
  std::uint64_t from_offset = 0;
  std::optional<std::uint64_t> to_offset;  // exclusive; absent = the profile span
  std::set<std::uint32_t> tiles;           // physical tiles; empty = every tile
  std::uint32_t bin_count = 1000;          // at most; see TimelineLayout::bin_count
  std::uint32_t kernel_count = 0;          // kernels with a slot of their own; 0 = kinds only
  // Only samples of this kind and this kernel (exactly, "" for steps without
  // one) are binned; the origin and span stay those of the whole report.
  std::optional<korvel_package::ProfileStepKind> kind;  // absent = every kind
  std::optional<std::string> kernel;                    // absent = any kernel
};

// How a request maps onto one report. Refers to the report by tile index, so it
// belongs to the report it was planned for.
struct TimelineLayout {
  std::uint64_t clock_hz = 0;
  std::uint32_t base = 0;          // cycle_origin of the report
  std::uint64_t span_cycles = 0;   // profile_span of the report
  std::uint64_t from_offset = 0;
  std::uint64_t to_offset = 0;     // at least from_offset
  // The request's bin count, lowered to the range's cycles so no bin is
  // empty of time; 0 for an empty range.
  std::uint32_t bin_count = 0;
  // Indices into report.tiles of the rows, top to bottom: ascending physical
  // tile, a repeated tile number in list order. Tiles without samples are rows too.
  std::vector<std::uint32_t> rows;
  // Kernels with a slot, most compute cycles inside the range and rows first,
  // ties by name bytes; at most the request's kernel_count, never "".
  std::vector<std::string> kernels;
  // (hash of the kernel text, index into kernels), ordered: the lookup of a
  // sample's slot without an allocation.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> kernel_index;
  std::uint32_t slot_count = kTimelineKindSlots;  // 4, or 5 + kernels.size() with kernels
  std::optional<korvel_package::ProfileStepKind> kind;  // the request's choice of samples
  std::optional<std::string> kernel;
};

// Cycles per row, bin and slot: cycles[(row * bin_count + bin) * slot_count + slot].
struct Timeline {
  TimelineLayout layout;
  std::vector<std::uint64_t> cycles;
};

// Plans the timeline: origin, span, range, rows and, for kernel_count above 0,
// one pass ranking the kernels. A from_offset past to_offset gives an empty
// range. Never fails. The columns form is the engine; the records form plans
// on to_columns(report), with rows indexing report.tiles all the same.
TimelineLayout plan_timeline(const korvel_package::ProfileColumns& columns, const TimelineRequest& request);
TimelineLayout plan_timeline(const korvel_package::ProfileReport& report, const TimelineRequest& request);

// The offset at which `bin` starts; bin_start(layout, layout.bin_count) is to_offset.
std::uint64_t bin_start(const TimelineLayout& layout, std::uint32_t bin) noexcept;

// The bin that holds `offset`; only for offsets inside [from_offset, to_offset).
std::uint32_t bin_of(const TimelineLayout& layout, std::uint64_t offset) noexcept;

// Fills `cells` (bin_count * slot_count values, overwritten) with the cycles of
// one tile, normally report.tiles[layout.rows[r]]. Every sample counts its part
// inside the range, overlapping samples each in full; a stored kind outside
// the enumeration counts as exchange. Linear in the samples plus the bins,
// however many bins a sample crosses: bins covered whole are counted and
// multiplied out once, in one scratch row allocated only when a sample
// crosses more than two bins.
void bin_tile(const TimelineLayout& layout, const korvel_package::TileProfile& tile, std::span<std::uint64_t> cells);

// The same for tile `tile` (an index below tile_count(columns), normally
// layout.rows[r]) of the columns the layout was planned on; finds the
// layout's kernels in the dictionary on each call.
void bin_tile(const TimelineLayout& layout, const korvel_package::ProfileColumns& columns, std::size_t tile,
              std::span<std::uint64_t> cells);

// plan_timeline, then bin_tile for every row.
Timeline bin_timeline(const korvel_package::ProfileColumns& columns, const TimelineRequest& request);
Timeline bin_timeline(const korvel_package::ProfileReport& report, const TimelineRequest& request);

// The slots of one cell of a timeline; empty for a row or bin outside it
// (bin_count can be fewer than the request asked for).
std::span<const std::uint64_t> timeline_cell(const Timeline& timeline, std::size_t row, std::uint32_t bin) noexcept;

// The kind with the most cycles in a cell, ties to the earlier kind in
// StepKind order; nothing when no kind has a cycle.
std::optional<StepKind> dominant_kind(std::span<const std::uint64_t> cell) noexcept;

// Among a cell's kernel slots, the one with the most cycles as an index into
// the layout's kernels (kernels.size() for the other compute steps), ties to
// the lower index; nothing when the cell has no kernel slots or no compute cycles.
std::optional<std::uint32_t> dominant_kernel(std::span<const std::uint64_t> cell) noexcept;

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_TIMELINE_H_
