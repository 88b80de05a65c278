// The viewer's index over a profile's columns: what a window of time holds,
// per tile, found by a binary search and a short scan instead of a pass over
// every sample.
//
// Offsets are cycles after the common origin, as in a query:
// (start_cycle - origin) mod 2^32, and a sample covers
// [offset, offset + duration), so a sample of 0 cycles is in no window. A tile's samples are usually in offset order
// already; a tile that is not gets its own sorted order, so every answer is
// the same either way.
#ifndef KORVEL_TOOLS_SERVE_WINDOW_INDEX_H_
#define KORVEL_TOOLS_SERVE_WINDOW_INDEX_H_

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "korvel/package/profile_columns.h"

namespace korvel_tool {

// Built once per profile; refers to the columns it was built from, which must
// outlive it.
struct WindowIndex {
  std::uint32_t origin = 0;  // the counter reading of offset 0 (korvel_profile::cycle_origin)
  std::uint64_t span = 0;    // the largest end offset of any sample
  // Recorded tile indices ordered by physical tile, ties in recorded order.
  std::vector<std::uint32_t> tile_order;
  // Per tile: where its sorted order starts in `sorted_position`, or
  // kInOrder when its samples are in offset order as recorded.
  std::vector<std::uint64_t> tile_sorted_start;
  // Positions within the tile (0-based), ascending by offset, ties by
  // position: only for tiles that are not in order.
  std::vector<std::uint64_t> sorted_position;
  // Per tile, per block of kBlock samples in offset order: the largest end
  // offset of the tile's samples up to the end of that block. Nondecreasing,
  // so the first block that can reach into a window is a binary search.
  std::vector<std::uint64_t> tile_block_start;  // [tile_count + 1]
  std::vector<std::uint64_t> block_end_prefix_max;

  static constexpr std::uint64_t kInOrder = ~std::uint64_t{0};
  static constexpr std::uint64_t kBlock = 32;
};

WindowIndex build_window_index(const korvel_package::ProfileColumns& columns);

inline std::uint64_t sample_offset_at(const korvel_package::ProfileColumns& columns, const WindowIndex& index,
                                      std::uint64_t sample) noexcept {
  return static_cast<std::uint32_t>(columns.start_cycle[sample] - index.origin);
}
inline std::uint32_t sample_duration_at(const korvel_package::ProfileColumns& columns, std::uint64_t sample) noexcept {
  return columns.end_cycle[sample] - columns.start_cycle[sample];
}

// Which samples a window asks for. Offsets as above; `to` above `from`.
struct WindowRequest {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::set<std::uint32_t> tiles;  // physical tiles; empty = every tile
  std::optional<korvel_package::ProfileStepKind> kind;
  // Only samples of this kernel id; kernel_missing selects nothing (the text
  // is not in the profile).
  std::optional<korvel_package::TextId> kernel;
  bool kernel_missing = false;
  std::uint64_t limit = 20000;  // samples listed at most; past it, bins
  std::uint32_t bin_count = 1000;  // bins per tile when past the limit
};

// The kind cycles of one physical tile's bins (all its entries when the
// profile lists it more than once): cycles[bin][kind], kinds in
// ProfileStepKind order.
struct TileBins {
  std::uint32_t tile_index = 0;  // the tile's first recorded entry
  std::vector<std::array<std::uint64_t, 4>> cycles;
};

// The answer: the overlapping samples when there are at most `limit`, in
// (physical tile, offset) order (global sample indices; a tile listed twice
// is one tile here), otherwise
// `truncated`, the bins of every selected tile, and nothing listed. Bin b
// covers [bin_edge(b), bin_edge(b + 1)); each sample adds the cycles of its
// part inside each bin, so the bins of a tile add up exactly to its samples'
// cycles inside the window.
struct WindowAnswer {
  bool truncated = false;
  std::uint64_t overlapping = 0;  // exact when truncated, else samples.size()
  std::vector<std::uint64_t> samples;
  std::uint32_t bin_count = 0;  // 0 unless truncated
  std::vector<TileBins> bins;
};

// Bin edge b (0 to bin_count) of [from, to): from + floor(b * (to - from) / bin_count).
// Needs (to - from) * bin_count below 2^64.
inline std::uint64_t bin_edge(std::uint64_t from, std::uint64_t to, std::uint32_t bin_count, std::uint64_t b) noexcept {
  return from + b * (to - from) / bin_count;
}

// Answers `request`. Work is bounded by the samples overlapping the window
// plus kBlock per tile, and by the bins.
WindowAnswer answer_window(const korvel_package::ProfileColumns& columns, const WindowIndex& index,
                           const WindowRequest& request);

// The sample of physical tile `tile` that starts at `offset` (the first in
// offset order when several do, the first such tile entry when the tile is
// listed twice); nothing when there is none.
std::optional<std::uint64_t> find_sample(const korvel_package::ProfileColumns& columns, const WindowIndex& index,
                                         std::uint32_t tile, std::uint64_t offset);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_SERVE_WINDOW_INDEX_H_
