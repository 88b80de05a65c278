// profile/internal/timeline_binner.h
//
// Internal to korvel (target korvel_internal, not installed). The binning of
// one tile's samples into a timeline row, in time linear in the samples plus
// the bins: a sample's first and last bins take their parts directly, and
// the bins it covers whole are counted in a difference row, multiplied by
// each bin's width once the tile is done. A sample across the whole range
// thus costs what a short one does.
#ifndef KORVEL_PROFILE_INTERNAL_TIMELINE_BINNER_H_
#define KORVEL_PROFILE_INTERNAL_TIMELINE_BINNER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/profile/timeline.h"

namespace korvel_profile::internal {

// Range widths and bin counts can multiply past 64 bits (a to_offset near
// 2^64); the wide product keeps the bounds exact there.
__extension__ typedef unsigned __int128 Wide;

// The part [start, end) of a sample inside a layout's range.
struct Clipped {
  std::uint64_t start;
  std::uint64_t end;
};

// Bins rows of one layout (bin_count above 0), reusing its scratch row.
class TimelineBinner {
 public:
  explicit TimelineBinner(const TimelineLayout& layout);

  // Starts a row: `cells` (bin_count * slot_count values) is zeroed and filled.
  void begin(std::span<std::uint64_t> cells);
  // Adds a sample's part (start < end, inside the range) to slot `kind` and,
  // unless 0, to slot `kernel`.
  void add(Clipped part, std::uint32_t kind, std::uint32_t kernel);
  // Finishes the row begun last.
  void end();

  // Steps taken so far: one per sample added and one per cell of a row
  // whose coverage had to be multiplied out. Tests bound it.
  std::uint64_t work() const noexcept { return work_; }

 private:
  std::uint64_t start_of(std::uint64_t bin) const noexcept;
  std::uint64_t bin_holding(std::uint64_t offset) const noexcept;

  const TimelineLayout& layout_;
  bool narrow_ = true;
  std::span<std::uint64_t> cells_;
  bool covered_ = false;                // whether coverage_ holds counts for this row
  std::vector<std::uint64_t> coverage_;  // per bin and slot: samples covering it whole, as differences
  std::uint64_t work_ = 0;
};

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_TIMELINE_BINNER_H_
