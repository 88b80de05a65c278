// profile/internal/group_statistics.h
//
// Internal to korvel (target korvel_internal, not installed). The running
// state of one group during a query's pass (`Accumulator`) and the reduction
// to the `GroupSummary` that korvel/profile/query.h declares.
//
// Example:
//
//   auto acc = korvel_profile::internal::make_accumulator({}, 0);
//   korvel_profile::internal::add_sample(acc, 20, 2, 0, 0, 0);   // tile 2, offsets 0 to 20
//   korvel_profile::internal::add_sample(acc, 30, 3, 1, 0, 0);   // tile 3, offsets 0 to 30
//   auto s = korvel_profile::internal::summarize_group("add", std::move(acc), 1'000'000'000);
//   // s.phase_cycles == 30, s.work_cycles == 50, s.average_active_tiles == 50.0 / 30
#ifndef KORVEL_PROFILE_INTERNAL_GROUP_STATISTICS_H_
#define KORVEL_PROFILE_INTERNAL_GROUP_STATISTICS_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "korvel/profile/query.h"
#include "profile/internal/chunked_list.h"
#include "profile/internal/flat_hash.h"

namespace korvel_profile::internal {

// The running state of one group: everything its summary needs, kept compactly
// (4 to 12 bytes per sample plus the tiles and distinct phases).
struct Accumulator {
  std::map<std::string, std::string> dimensions;  // those of the sample that opened the group
  ChunkedList<std::uint32_t> durations;  // per sample, in the order added
  // The samples' intervals as (start << 32) | length. An interval that overlaps
  // or touches the one added just before is joined to it, which keeps the
  // union's length; a tile's back-to-back samples thus take one entry.
  ChunkedList<std::uint64_t> intervals;
  // Whole tiles' runs (see add_tile_part) merged as they come: the union
  // of the intervals they cover, as disjoint [start, end) in order. Where
  // tiles work in step this stays about one tile's size, so their runs need
  // not be stored; runs that would make merging cost more than storing go
  // to `intervals` instead.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged_runs;
  bool starts_ascending = true;     // whether `intervals` is ordered by start
  std::uint32_t lowest_start = 0;   // smallest start in `intervals`
  std::uint32_t highest_start = 0;  // largest start in `intervals`
  // Physical tile numbers as they came, a repeat of the previous one left
  // out; counted when summarised. A tile's samples come together, so this
  // stays short and needs no lookup per sample.
  std::vector<std::uint32_t> tile_runs;
  // (epoch << 32) | phase: a tile's steps come in this order, even when a
  // loop runs its phases again in a later epoch, so the set rarely hashes.
  DistinctSet phases;
  std::uint64_t work_cycles = 0;     // sum of the durations
  std::uint32_t maximum_cycles = 0;  // largest duration
  std::uint64_t first_offset = 0;    // smallest offset
  std::uint64_t last_offset = 0;     // largest offset + duration
};

// A group with no sample yet: takes the dimensions, and first_offset is the
// offset of the sample that opens it (add that sample next).
Accumulator make_accumulator(std::map<std::string, std::string> dimensions, std::uint64_t offset);

// Makes `acc` a group with no sample and no dimensions, as make_accumulator
// would, but keeps the storage of its lists for the next group to fill.
void restart_accumulator(Accumulator& acc, std::uint64_t offset);

// Adds one sample of `duration` cycles starting at `offset` (from
// sample_offset, so below 2^32; higher bits are dropped from the interval
// kept for phase_cycles) on physical tile `tile` in phase (phase, epoch).
// Allocates only when a list or set grows.
[[gnu::always_inline]] inline void add_sample(Accumulator& acc, std::uint32_t duration, std::uint32_t tile,
                                              std::uint32_t phase, std::uint32_t epoch, std::uint64_t offset) {
  acc.durations.push_back(duration);
  const std::uint64_t start = offset & 0xffff'ffffu;
  const std::uint64_t end = start + duration;
  bool joined = false;
  if (!acc.intervals.empty()) {
    std::uint64_t& last = acc.intervals.back();
    const std::uint64_t last_start = last >> 32;
    const std::uint64_t last_end = last_start + static_cast<std::uint32_t>(last);
    const std::uint64_t joined_start = std::min(last_start, start);
    const std::uint64_t joined_end = std::max(last_end, end);
    if (start <= last_end && last_start <= end && joined_end - joined_start <= 0xffff'ffffu) {
      last = (joined_start << 32) | (joined_end - joined_start);
      joined = true;
    }
    // A join may move the last start back past the one before it.
    if (start < last_start) acc.starts_ascending = false;
    acc.lowest_start = std::min(acc.lowest_start, static_cast<std::uint32_t>(start));
    acc.highest_start = std::max(acc.highest_start, static_cast<std::uint32_t>(start));
  } else {
    acc.lowest_start = acc.highest_start = static_cast<std::uint32_t>(start);
  }
  if (!joined) acc.intervals.push_back((start << 32) | duration);
  if (acc.tile_runs.empty() || acc.tile_runs.back() != tile) acc.tile_runs.push_back(tile);
  acc.phases.insert((std::uint64_t{epoch} << 32) | phase);
  acc.work_cycles += duration;
  acc.maximum_cycles = std::max(acc.maximum_cycles, duration);
  acc.first_offset = std::min(acc.first_offset, offset);
  acc.last_offset = std::max(acc.last_offset, offset + duration);
}

// The samples of one group on one tile whose offsets and phases ascend, read
// into a few figures: what add_sample would have kept of them, but with the
// union of their intervals already joined into disjoint runs and their phases
// counted where they change.
struct TilePart {
  std::uint32_t tile = 0;
  const std::uint32_t* durations = nullptr;  // per sample
  std::size_t sample_count = 0;
  // The union of the samples' intervals as (start << 32) | length, ascending.
  // A run longer than 2^32 - 1 cycles is stored as overlapping pieces.
  const std::uint64_t* runs = nullptr;
  std::size_t run_count = 0;
  // (epoch << 32) | phase of the first sample and of each sample whose phase differs from the one before.
  const std::uint64_t* phases = nullptr;
  std::size_t phase_count = 0;
  std::uint64_t work_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;  // of the first sample, the lowest
  std::uint64_t last_offset = 0;   // largest offset + duration
};

// Adds a tile's part to `acc`, with the figures add_sample would give for
// each of its samples in turn. Its runs are merged into acc.merged_runs when
// that costs at most a few times their number, else stored. Allocates only
// when a list or set grows.
void add_tile_part(Accumulator& acc, const TilePart& part);

// The values at indexes floor((n - 1) * 50 / 100) and floor((n - 1) * 95 /
// 100) of `durations` in ascending order, as the group's p50_cycles and
// p95_cycles; (0, 0) for none. `maximum` must be their largest value. Linear
// in n; reorders `durations`.
std::pair<std::uint32_t, std::uint32_t> median_and_p95(std::vector<std::uint32_t>& durations, std::uint32_t maximum);

// The same from a group's stored list, read where it lies: digits are
// counted over the list until few values are left, and only those are
// copied. Linear in n (a few reads of the list).
std::pair<std::uint32_t, std::uint32_t> median_and_p95(const ChunkedList<std::uint32_t>& durations,
                                                       std::uint32_t maximum);

// Fills the figures that follow from the others: phase_ms from phase_cycles
// at `clock_hz` (0 gives 0.0), average_active_tiles as work_cycles /
// phase_cycles and mean_cycles as work_cycles / sample_count, each 0.0 when
// its divisor is 0.
void derive_figures(GroupSummary& summary, std::uint64_t clock_hz);

// The reported figures of a group, consuming its accumulator: phase_cycles is
// the union length of the samples' intervals (touching ones join), the
// percentiles take index floor((n - 1) * p / 100) of the ascending durations,
// milliseconds use `clock_hz` (0 gives 0.0), and a ratio with divisor 0 is 0.
// An accumulator without samples gives all-zero figures. Runs in time linear
// in the samples. Takes the accumulator's dimensions and gives back the
// memory of its lists as soon as each is done with, so that summarising holds
// little beyond them; restart it before adding to it again.
GroupSummary summarize_group(std::string name, Accumulator& acc, std::uint64_t clock_hz);
inline GroupSummary summarize_group(std::string name, Accumulator&& acc, std::uint64_t clock_hz) {
  return summarize_group(std::move(name), acc, clock_hz);
}

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_GROUP_STATISTICS_H_
