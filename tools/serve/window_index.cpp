/*
 * Builds and queries a per-tile index over a profile's sample columns, so that a window of offsets
 * is answered without scanning every sample. build_window_index first sets the origin. It then
 * groups recorded tiles by physical tile and gives each out-of-order tile a sorted permutation.
 * Only after that does it fill per-block running maxima of end offsets, because that pass reads
 * samples through the permutation. answer_window and find_sample walk tile_order group by group
 * and reach samples through sample_at, so they see every tile in offset order however it was
 * recorded. answer_window lists samples in one pass; once the limit is exceeded it drops the list
 * and makes a second pass into per-tile bins.
 */
#include "window_index.h"

#include <algorithm>
#include <numeric>

#include "korvel/profile/cycle_origin.h"

namespace korvel_tool {
namespace {

using korvel_package::ProfileColumns;

// The global sample index at position `p` of tile `t` in offset order.
std::uint64_t sample_at(const ProfileColumns& columns, const WindowIndex& index, std::size_t t,
                        std::uint64_t p) noexcept {
  const std::uint64_t first = columns.tile_sample_offsets[t];
  const std::uint64_t sorted = index.tile_sorted_start[t];
  // sorted_position holds positions within the tile, so both paths add the tile's first global
  // sample index.
  return first + (sorted == WindowIndex::kInOrder ? p : index.sorted_position[sorted + p]);
}

// An unset kind or kernel filter accepts every sample; when both are set, both must match.
bool selected(const ProfileColumns& columns, const WindowRequest& request, std::uint64_t s) noexcept {
  if (request.kind && columns.kind[s] != *request.kind) return false;
  if (request.kernel && columns.kernel[s] != *request.kernel) return false;
  return true;
}

// Calls visit(sample, offset, end) for every selected sample of tile `t`
// overlapping [from, to), in offset order, until it returns false; returns
// false when stopped.
template <typename Visit>
bool visit_tile(const ProfileColumns& columns, const WindowIndex& index, const WindowRequest& request,
                std::size_t t, Visit&& visit) {
  // An empty tile skips both searches; returning true lets the caller go on to the next tile.
  const std::uint64_t count = columns.tile_sample_offsets[t + 1] - columns.tile_sample_offsets[t];
  if (count == 0) return true;
  // The first position whose offset is at or past `to`.
  std::uint64_t low = 0;
  std::uint64_t high = count;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (sample_offset_at(columns, index, sample_at(columns, index, t, middle)) < request.to) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // Every position from here on starts at or after `to`, so the scan below stops at `past`.
  const std::uint64_t past = low;
  // The first block whose samples so far reach past `from`.
  const auto blocks_begin = index.block_end_prefix_max.begin() + static_cast<std::ptrdiff_t>(index.tile_block_start[t]);
  const auto blocks_end = index.block_end_prefix_max.begin() + static_cast<std::ptrdiff_t>(index.tile_block_start[t + 1]);
  // upper_bound gives the first block whose running maximum end is above `from`; every sample in
  // earlier blocks ends at or before `from`. Example: maxima {5, 12, 40} and from 12 give block 2,
  // so the scan starts at position 64.
  const auto block = std::upper_bound(blocks_begin, blocks_end, request.from);
  for (std::uint64_t p = static_cast<std::uint64_t>(block - blocks_begin) * WindowIndex::kBlock; p < past; ++p) {
    const std::uint64_t s = sample_at(columns, index, t, p);
    const std::uint64_t offset = sample_offset_at(columns, index, s);
    const std::uint64_t end = offset + sample_duration_at(columns, s);
    // [offset, end) must share a cycle with the window: an empty sample never does.
    if (end <= request.from || end == offset || !selected(columns, request, s)) continue;
    // Returning false here ends this tile's scan and tells the caller to stop as well.
    if (!visit(s, offset, end)) return false;
  }
  return true;
}

// Tiles are matched by physical tile number, not by recorded index.
bool tile_wanted(const ProfileColumns& columns, const WindowRequest& request, std::size_t t) {
  return request.tiles.empty() || request.tiles.count(columns.physical_tile[t]) > 0;
}

// The bin holding offset x of [from, to): the largest b with bin_edge(b) <= x.
std::uint64_t bin_of(const WindowRequest& request, std::uint32_t bins, std::uint64_t x) noexcept {
  const std::uint64_t width = request.to - request.from;
  // Inverse of bin_edge in closed form. Example: from 0, to 10, 4 bins has edges 0, 2, 5, 7, 10; x
  // = 5 gives (6 * 4 - 1) / 10 = 2, and x = 4 gives 19 / 10 = 1.
  std::uint64_t b = ((x - request.from + 1) * bins - 1) / width;
  return std::min<std::uint64_t>(b, bins - 1);
}

}  // namespace

WindowIndex build_window_index(const ProfileColumns& columns) {
  WindowIndex index;
  // The origin must be set before any sample_offset_at call below, since every offset is taken
  // relative to it.
  index.origin = korvel_profile::cycle_origin(columns);
  const std::size_t tiles = korvel_package::tile_count(columns);
  index.tile_order.resize(tiles);
  std::iota(index.tile_order.begin(), index.tile_order.end(), 0U);
  // Stable sorting keeps entries of one physical tile in recorded order, so the first entry of a
  // group is the first recorded one.
  std::stable_sort(index.tile_order.begin(), index.tile_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return columns.physical_tile[a] < columns.physical_tile[b];
  });

  index.tile_sorted_start.assign(tiles, WindowIndex::kInOrder);
  index.tile_block_start.assign(tiles + 1, 0);
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto range = korvel_package::tile_samples(columns, t);
    const std::uint64_t count = range.last - range.first;
    bool in_order = true;
    // One pass over neighbouring offsets decides whether the tile needs its own permutation; the
    // loop stops at the first descent.
    for (std::uint64_t s = range.first + 1; s < range.last && in_order; ++s) {
      in_order = sample_offset_at(columns, index, s - 1) <= sample_offset_at(columns, index, s);
    }
    if (!in_order) {
      const std::uint64_t start = index.sorted_position.size();
      index.tile_sorted_start[t] = start;
      index.sorted_position.resize(start + count);
      const auto begin = index.sorted_position.begin() + static_cast<std::ptrdiff_t>(start);
      // The permutation holds positions 0 to count - 1 within the tile; stable sorting keeps equal
      // offsets in recorded order.
      std::iota(begin, index.sorted_position.end(), std::uint64_t{0});
      std::stable_sort(begin, index.sorted_position.end(), [&](std::uint64_t a, std::uint64_t b) {
        return sample_offset_at(columns, index, range.first + a) < sample_offset_at(columns, index, range.first + b);
      });
    }
    // Blocks per tile are count rounded up to kBlock: 70 samples take (70 + 31) / 32 = 3 blocks.
    index.tile_block_start[t + 1] = index.tile_block_start[t] + (count + WindowIndex::kBlock - 1) / WindowIndex::kBlock;
  }

  // A second loop is needed because sample_at reads sorted_position, which is complete only after
  // the first loop.
  index.block_end_prefix_max.resize(index.tile_block_start[tiles]);
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto range = korvel_package::tile_samples(columns, t);
    std::uint64_t reach = 0;
    for (std::uint64_t p = 0; p < range.last - range.first; ++p) {
      const std::uint64_t s = sample_at(columns, index, t, p);
      const std::uint64_t end = sample_offset_at(columns, index, s) + sample_duration_at(columns, s);
      reach = std::max(reach, end);
      index.span = std::max(index.span, end);
      // Each position overwrites its block's entry, so the block ends up holding the running
      // maximum up to its last sample; reach restarts at 0 for each tile.
      index.block_end_prefix_max[index.tile_block_start[t] + p / WindowIndex::kBlock] = reach;
    }
  }
  return index;
}

WindowAnswer answer_window(const ProfileColumns& columns, const WindowIndex& index, const WindowRequest& request) {
  WindowAnswer answer;
  // An empty or reversed window, or a kernel absent from the profile, answers nothing: overlapping
  // 0 and not truncated.
  if (request.to <= request.from || request.kernel_missing) return answer;

  // Entries of one physical tile are answered as one tile: [group, group_end) of tile_order.
  auto group_end = [&](std::size_t group) {
    // tile_order is sorted by physical tile, so a group is the contiguous run of equal physical
    // tiles starting at `group`.
    std::size_t end = group + 1;
    while (end < index.tile_order.size() &&
           columns.physical_tile[index.tile_order[end]] == columns.physical_tile[index.tile_order[group]]) {
      ++end;
    }
    return end;
  };

  // Cleared when a visit hits the limit; this also ends both loops, so no further tile is visited
  // in the listing pass.
  bool within_limit = true;
  for (std::size_t group = 0; group < index.tile_order.size() && within_limit;) {
    const std::size_t end = group_end(group);
    if (tile_wanted(columns, request, index.tile_order[group])) {
      const std::size_t first_listed = answer.samples.size();
      for (std::size_t entry = group; entry < end && within_limit; ++entry) {
        within_limit = visit_tile(columns, index, request, index.tile_order[entry],
                                  [&](std::uint64_t s, std::uint64_t, std::uint64_t) {
                                    // The check comes before the push, so exactly `limit` samples
                                    // still fit and only one more sample switches to bins; a limit
                                    // of 0 sends any overlap to bins.
                                    if (answer.samples.size() == request.limit) return false;
                                    answer.samples.push_back(s);
                                    return true;
                                  });
      }
      // Each entry's samples arrive in offset order but are appended entry after entry, so a tile
      // listed more than once needs one sort by offset. The sort is skipped when the list is about
      // to be dropped.
      if (end - group > 1 && within_limit) {
        std::stable_sort(answer.samples.begin() + static_cast<std::ptrdiff_t>(first_listed), answer.samples.end(),
                         [&](std::uint64_t a, std::uint64_t b) {
                           return sample_offset_at(columns, index, a) < sample_offset_at(columns, index, b);
                         });
      }
    }
    group = end;
  }
  if (within_limit) {
    answer.overlapping = answer.samples.size();
    return answer;
  }

  // The listing pass stopped partway, so its samples are discarded and the bins pass counts every
  // overlapping sample afresh.
  answer.samples.clear();
  answer.samples.shrink_to_fit();
  answer.truncated = true;
  // A bin_count of 0 is treated as one bin, so bin_edge never divides by zero.
  const std::uint32_t bins = std::max<std::uint32_t>(request.bin_count, 1);
  answer.bin_count = bins;
  for (std::size_t group = 0; group < index.tile_order.size();) {
    const std::size_t end = group_end(group);
    if (tile_wanted(columns, request, index.tile_order[group])) {
      // One TileBins per wanted physical tile, in physical tile order, even when none of its
      // samples overlap.
      TileBins& tile = answer.bins.emplace_back();
      tile.tile_index = index.tile_order[group];
      tile.cycles.assign(bins, {});
      for (std::size_t entry = group; entry < end; ++entry) {
        visit_tile(columns, index, request, index.tile_order[entry],
                   [&](std::uint64_t s, std::uint64_t offset, std::uint64_t sample_end) {
                     ++answer.overlapping;
                     const auto kind = static_cast<std::size_t>(columns.kind[s]);
                     const std::uint64_t first = std::max(offset, request.from);
                     const std::uint64_t last = std::min(sample_end, request.to);
                     // Only the sample's part inside the window, [first, last), is spread over the
                     // bins from the one holding `first`. Example: window [0, 10), 4 bins, sample
                     // [3, 8) adds 2 to bin 1, 2 to bin 2 and 1 to bin 3, total 5.
                     for (std::uint64_t b = bin_of(request, bins, first); b < bins; ++b) {
                       const std::uint64_t bin_begin = bin_edge(request.from, request.to, bins, b);
                       const std::uint64_t bin_end = bin_edge(request.from, request.to, bins, b + 1);
                       // From here on every bin starts at or past the clipped end, so later bins
                       // get nothing.
                       if (bin_begin >= last) break;
                       tile.cycles[b][kind] += std::min(last, bin_end) - std::max(first, bin_begin);
                     }
                     return true;
                   });
      }
    }
    group = end;
  }
  return answer;
}

std::optional<std::uint64_t> find_sample(const ProfileColumns& columns, const WindowIndex& index, std::uint32_t tile,
                                         std::uint64_t offset) {
  // tile_order is sorted by physical tile, so lower_bound finds the first entry of `tile`, and the
  // loop visits that tile's entries in recorded order.
  const auto first_entry = std::lower_bound(index.tile_order.begin(), index.tile_order.end(), tile,
                                            [&](std::uint32_t t, std::uint32_t wanted) {
                                              return columns.physical_tile[t] < wanted;
                                            });
  for (auto entry = first_entry; entry != index.tile_order.end() && columns.physical_tile[*entry] == tile; ++entry) {
    const std::size_t t = *entry;
    const std::uint64_t count = columns.tile_sample_offsets[t + 1] - columns.tile_sample_offsets[t];
    std::uint64_t low = 0;
    std::uint64_t high = count;
    // The same lower bound as in visit_tile: among equal offsets it lands on the earliest in
    // sorted order.
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (sample_offset_at(columns, index, sample_at(columns, index, t, middle)) < offset) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    // low equals count when every offset is smaller; otherwise only an exact match counts, and a
    // miss moves on to the tile's next entry.
    if (low < count) {
      const std::uint64_t s = sample_at(columns, index, t, low);
      if (sample_offset_at(columns, index, s) == offset) return s;
    }
  }
  return std::nullopt;
}

}  // namespace korvel_tool
