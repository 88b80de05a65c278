// profile/internal/timeline_binner.h
//
// Internal to korvel (target korvel_internal, not installed). The binning of
// one tile's samples into a timeline row, in time linear in the samples plus
// the bins: a sample's first and last bins take their parts directly, a few
// bins covered whole take their widths directly, and a sample covering more
// becomes two changes of a running count, multiplied out over the bins such
// samples cover once the tile is done. A sample across the whole range thus
// costs about what a short one does, and a row holds no scratch of its size.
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
  // A sample covering at most this many bins whole adds to each directly.
  static constexpr std::uint64_t kDirectBins = 64;

  explicit TimelineBinner(const TimelineLayout& layout);

  // Starts a row: `cells` (bin_count * slot_count values) is zeroed and filled.
  void begin(std::span<std::uint64_t> cells);
  // Adds a sample's part (start < end, inside the range) to slot `kind` and,
  // unless 0, to slot `kernel`.
  void add(Clipped part, std::uint32_t kind, std::uint32_t kernel);
  // Finishes the row begun last.
  void end();

  // Steps taken so far, each of a bounded cost: one per sample added (with
  // its changes of count), one per bin covered whole directly, one per cell
  // the long samples' counts are multiplied into, and, for long samples not
  // in time order, one per bin and change to order their changes. Tests
  // bound it.
  std::uint64_t work() const noexcept { return work_; }

 private:
  // A bin's start, and the remainder of bin * width / bin_count, so that the
  // next bin's start follows by an addition rather than a division.
  struct BinEdge {
    std::uint64_t start;
    std::uint64_t rest;
  };
  // Where a slot's count of long samples covering a bin whole rises (opens_)
  // or falls (closes_).
  struct Change {
    std::uint64_t bin;
    std::uint32_t slot;
  };

  std::uint64_t start_of(std::uint64_t bin) const noexcept;
  std::uint64_t bin_holding(std::uint64_t offset) const noexcept;
  BinEdge edge(std::uint64_t bin) const noexcept;
  void step(BinEdge& at) const noexcept;
  void put(std::uint64_t bin, std::uint32_t kind, std::uint32_t kernel, std::uint64_t cycles) noexcept;
  void order(std::vector<Change>& changes);

  const TimelineLayout& layout_;
  bool narrow_ = true;
  std::uint64_t quotient_ = 0;   // width / bin_count: the least bin width
  std::uint64_t remainder_ = 0;  // width % bin_count
  std::span<std::uint64_t> cells_;
  std::vector<Change> opens_;   // of the row begun last
  std::vector<Change> closes_;  // of the row begun last
  std::vector<Change> ordered_;
  std::vector<std::size_t> per_bin_;
  std::vector<std::uint64_t> running_;
  std::uint64_t work_ = 0;
};

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_TIMELINE_BINNER_H_
