/*
 * Bins the cycles of profile samples into a grid of rows (tiles), time bins and slots: the kind
 * slots first, then, when kernels are ranked, one slot per kernel and a final other slot.
 * plan_timeline fixes the cycle range, bin count, rows and the top kernels by compute cycles.
 * bin_timeline or bin_tile then clip each sample to the range and hand it to a TimelineBinner. The
 * binner walks short samples bin by bin and turns long ones into open and close changes that end()
 * sweeps once per tile. Cells lie by row, then bin, then slot.
 */
#include "korvel/profile/timeline.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "profile/internal/flat_hash.h"
#include "profile/internal/timeline_binner.h"

namespace korvel_profile {
namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileColumns;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TextId;
using korvel_package::TileProfile;
using internal::Clipped;
using internal::Wide;

// Kernel names come from the file: their hash is keyed by the process's seed.
std::uint64_t kernel_hash(std::string_view text) noexcept { return internal::hash_text(text); }

// The part of a sample inside the layout's range; start >= end when none.
Clipped clip(const TimelineLayout& layout, std::uint32_t start_cycle, std::uint32_t end_cycle) noexcept {
  // Cycle counters are 32-bit, so subtracting in 32 bits gives the distance from base even when a
  // counter wrapped past it. Example: base 100, start 150, end 250 and range [0, 120) give [50,
  // 120).
  const std::uint64_t offset = static_cast<std::uint32_t>(start_cycle - layout.base);
  const std::uint32_t length = end_cycle - start_cycle;
  return {std::max(offset, layout.from_offset), std::min(offset + length, layout.to_offset)};
}

std::uint32_t kernel_slot(const TimelineLayout& layout, std::string_view kernel) noexcept {
  // The slot after all ranked kernels gathers unnamed and unranked kernels. kernel_index holds
  // (hash, index) pairs in sorted order, so lower_bound lands on the first entry with this hash,
  // and the loop compares names to get past collisions.
  const std::uint32_t other = kTimelineKindSlots + static_cast<std::uint32_t>(layout.kernels.size());
  if (kernel.empty()) return other;
  const std::uint64_t hash = kernel_hash(kernel);
  auto it = std::lower_bound(layout.kernel_index.begin(), layout.kernel_index.end(),
                             std::pair<std::uint64_t, std::uint32_t>{hash, 0});
  for (; it != layout.kernel_index.end() && it->first == hash; ++it) {
    if (layout.kernels[it->second] == kernel) return kTimelineKindSlots + it->second;
  }
  return other;
}

// The slot of a stored kind: a value outside the enumeration counts as
// Exchange, as it is named everywhere else.
constexpr std::uint32_t kind_slot(ProfileStepKind kind) noexcept {
  const auto value = static_cast<std::uint32_t>(kind);
  return value < kTimelineKindSlots ? value : 0;
}

// Kernel slots of a layout by the dictionary ids of the profile binned:
// (id, slot) ascending, one per layout kernel the profile names.
std::vector<std::pair<TextId, std::uint32_t>> kernel_slots_by_id(const TimelineLayout& layout,
                                                                  const ProfileColumns& columns) {
  std::vector<std::pair<TextId, std::uint32_t>> slots;
  for (std::uint32_t k = 0; k < layout.kernels.size(); ++k) {
    TextId id = 0;
    if (korvel_package::find_text(columns, layout.kernels[k], id)) slots.push_back({id, kTimelineKindSlots + k});
  }
  // Sorted by id so bin_column_tile can find a sample's kernel id with lower_bound. Layout kernels
  // absent from this profile's dictionary get no entry.
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace

namespace internal {

TimelineBinner::TimelineBinner(const TimelineLayout& layout) : layout_(layout) {
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  // narrow_ holds when width * (bin_count + 1) fits in 64 bits. That covers every bin * width and
  // (rel + 1) * bin_count the methods form with bin up to bin_count; otherwise they divide in
  // Wide.
  narrow_ = width <= ~std::uint64_t{0} / (std::uint64_t{layout.bin_count} + 1);
  if (layout.bin_count != 0) {
    // quotient_ and remainder_ let step move from one bin start to the next without dividing; a
    // layout without bins leaves them untouched.
    quotient_ = width / layout.bin_count;
    remainder_ = width % layout.bin_count;
  }
}

std::uint64_t TimelineBinner::start_of(std::uint64_t bin) const noexcept {
  const std::uint64_t width = layout_.to_offset - layout_.from_offset;
  const std::uint64_t bins = layout_.bin_count;
  // With the product of width and bins inside 64 bits, the cheaper division does.
  return layout_.from_offset + (narrow_ ? bin * width / bins : static_cast<std::uint64_t>(Wide{bin} * width / bins));
}

std::uint64_t TimelineBinner::bin_holding(std::uint64_t offset) const noexcept {
  const std::uint64_t width = layout_.to_offset - layout_.from_offset;
  const std::uint64_t rel = offset - layout_.from_offset;
  // Example: with width 10, three bins start at 0, 3 and 6; rel 5 gives (6 * 3 - 1) / 10 = 1 and
  // rel 6 gives 20 / 10 = 2. rel must be below width.
  return narrow_ ? ((rel + 1) * layout_.bin_count - 1) / width : bin_of(layout_, offset);
}

TimelineBinner::BinEdge TimelineBinner::edge(std::uint64_t bin) const noexcept {
  const std::uint64_t width = layout_.to_offset - layout_.from_offset;
  const std::uint64_t bins = layout_.bin_count;
  // rest is the remainder bin * width % bins that step carries forward, so a walk of step calls
  // keeps matching start_of.
  const std::uint64_t rest = narrow_ ? bin * width % bins : static_cast<std::uint64_t>(Wide{bin} * width % bins);
  return {start_of(bin), rest};
}

// (bin + 1) * width = bin * width + quotient * bins + remainder: the start
// grows by the quotient, and by one more when the remainders pass bin_count.
void TimelineBinner::step(BinEdge& at) const noexcept {
  at.start += quotient_;
  at.rest += remainder_;
  // Example: width 10 with 3 bins gives quotient 3 and remainder 1. From {0, 0} the steps reach 3,
  // then 6; then rest reaches 3 and the start becomes 10, which is floor(30 / 3).
  if (at.rest >= layout_.bin_count) {
    at.rest -= layout_.bin_count;
    at.start += 1;
  }
}

void TimelineBinner::put(std::uint64_t bin, std::uint32_t kind, std::uint32_t kernel, std::uint64_t cycles) noexcept {
  // cells runs bin by bin, slot_count values per bin. Kernel 0 means no kernel slot, since kernel
  // slots start after the kind slots.
  std::uint64_t* const cell = cells_.data() + bin * layout_.slot_count;
  cell[kind] += cycles;
  if (kernel != 0) cell[kernel] += cycles;
}

void TimelineBinner::begin(std::span<std::uint64_t> cells) {
  cells_ = cells;
  // Zeroes the tile's cells and drops the previous tile's changes, so one binner serves many rows;
  // it must precede add, and end must follow the last add.
  std::fill(cells.begin(), cells.end(), 0);
  opens_.clear();
  closes_.clear();
}

void TimelineBinner::add(Clipped part, std::uint32_t kind, std::uint32_t kernel) {
  const std::uint64_t first = bin_holding(part.start);
  BinEdge next = edge(first + 1);
  ++work_;
  if (part.end <= next.start) {
    put(first, kind, kernel, part.end - part.start);
    return;
  }
  put(first, kind, kernel, next.start - part.start);
  // Bins first + 1 through last - 1 are covered whole; last - first - 1 counts them and is zero
  // when the part ends in the bin right after first.
  const std::uint64_t last = bin_holding(part.end - 1);
  if (last - first - 1 <= kDirectBins) {
    // A few bins covered whole: each takes its width, as cheap as counting it.
    for (std::uint64_t bin = first + 1; bin < last; ++bin) {
      const std::uint64_t from = next.start;
      step(next);
      put(bin, kind, kernel, next.start - from);
      ++work_;
    }
    // After the walk next.start is the start of last, so the rest of the part lands there.
    put(last, kind, kernel, part.end - next.start);
    return;
  }
  put(last, kind, kernel, part.end - start_of(last));
  // Many bins covered whole: two changes of count, multiplied out in end().
  opens_.push_back({first + 1, kind});
  if (kernel != 0) opens_.push_back({first + 1, kernel});
  // A close at last means the bins from first + 1 up to, but not including, last gain their full
  // width for this slot in end().
  closes_.push_back({last, kind});
  if (kernel != 0) closes_.push_back({last, kernel});
}

// Samples in time order open in bin order, and close in bin order unless one
// ends inside another: only then are the changes sorted, by counting per bin.
void TimelineBinner::order(std::vector<Change>& changes) {
  const auto by_bin = [](const Change& a, const Change& b) { return a.bin < b.bin; };
  if (std::is_sorted(changes.begin(), changes.end(), by_bin)) return;
  // Counting sort: bins lie below bin_count, so bin_count + 1 counters suffice. The exchange turns
  // counts into start positions, e.g. counts 2, 0, 1 become 0, 2, 2, and placing changes in input
  // order keeps the sort stable.
  per_bin_.assign(std::size_t{layout_.bin_count} + 1, 0);
  for (const Change& change : changes) ++per_bin_[change.bin];
  std::size_t at = 0;
  for (std::size_t& count : per_bin_) count = std::exchange(at, at + count);
  ordered_.resize(changes.size());
  for (const Change& change : changes) ordered_[per_bin_[change.bin]++] = change;
  // ordered_ is scratch kept across calls; after the swap it holds the old buffer for reuse.
  changes.swap(ordered_);
  work_ += per_bin_.size() + changes.size();
}

void TimelineBinner::end() {
  if (opens_.empty()) return;
  order(opens_);
  order(closes_);
  const std::uint32_t slots = layout_.slot_count;
  running_.assign(slots, 0);
  // Between two changes the counts hold: only bins some long sample covers
  // are visited, each once.
  std::uint64_t covering = 0;  // long samples over all slots covering the bins from here on
  std::size_t o = 0;
  std::size_t c = 0;
  const auto next_change = [&] {
    return o < opens_.size() ? std::min(opens_[o].bin, closes_[c].bin) : closes_[c].bin;
  };
  // Every open comes before its close: while a count is up, a close is left.
  while (c < closes_.size()) {
    const std::uint64_t bin = next_change();
    // Closes at a bin are applied before opens there: a close at b ends coverage before b, while
    // an open at b starts it at b.
    for (; c < closes_.size() && closes_[c].bin == bin; ++c, --covering) --running_[closes_[c].slot];
    for (; o < opens_.size() && opens_[o].bin == bin; ++o, ++covering) ++running_[opens_[o].slot];
    if (covering == 0) continue;
    // Every bin up to the next change is covered by the same running counts, so each slot gains
    // its count times that bin's width.
    const std::uint64_t until = next_change();
    BinEdge at = edge(bin);
    for (std::uint64_t b = bin; b < until; ++b) {
      const std::uint64_t from = at.start;
      step(at);
      std::uint64_t* const cell = cells_.data() + b * slots;
      for (std::uint32_t slot = 0; slot < slots; ++slot) cell[slot] += running_[slot] * (at.start - from);
      work_ += slots;
    }
  }
}

}  // namespace internal

namespace {

// The request's choice of samples on one report's columns, by dictionary id.
struct ColumnChoice {
  std::optional<ProfileStepKind> kind;
  bool any_kernel = true;
  bool kernel_known = false;  // a kernel the profile never names matches nothing
  TextId kernel = 0;

  ColumnChoice(const TimelineLayout& layout, const ProfileColumns& columns)
      : kind(layout.kind), any_kernel(!layout.kernel) {
    // The requested kernel is looked up in this profile's dictionary once, so takes compares ids
    // instead of names.
    if (layout.kernel) kernel_known = korvel_package::find_text(columns, *layout.kernel, kernel);
  }
  bool takes(const ProfileColumns& columns, std::uint64_t s) const noexcept {
    if (kind && columns.kind[s] != *kind) return false;
    return any_kernel || (kernel_known && columns.kernel[s] == kernel);
  }
};

void rank_kernels(const ProfileColumns& columns, TimelineLayout& layout, std::uint32_t kernel_count) {
  // Compute cycles in view per kernel id; ids order as the names do.
  std::vector<std::uint64_t> cycles(korvel_package::text_count(columns), 0);
  const ColumnChoice choice(layout, columns);
  for (const std::uint32_t row : layout.rows) {
    const korvel_package::SampleRange range = korvel_package::tile_samples(columns, row);
    for (std::uint64_t s = range.first; s < range.last; ++s) {
      // Only compute samples with a named kernel compete for the kernel slots.
      if (columns.kind[s] != ProfileStepKind::Compute || columns.kernel[s] == korvel_package::kEmptyText) continue;
      if (!choice.takes(columns, s)) continue;
      const Clipped part = clip(layout, columns.start_cycle[s], columns.end_cycle[s]);
      if (part.start < part.end) cycles[columns.kernel[s]] += part.end - part.start;
    }
  }
  std::vector<TextId> ranked;
  for (TextId id = 0; id < cycles.size(); ++id) {
    if (cycles[id] != 0) ranked.push_back(id);
  }
  // Equal cycle counts fall to the lower id, keeping the ranking deterministic.
  const auto before = [&](TextId a, TextId b) { return cycles[a] != cycles[b] ? cycles[a] > cycles[b] : a < b; };
  if (ranked.size() > kernel_count) {
    // nth_element moves the kernel_count best to the front in any order; the sort below puts them
    // in rank order.
    std::nth_element(ranked.begin(), ranked.begin() + kernel_count, ranked.end(), before);
    ranked.resize(kernel_count);
  }
  std::sort(ranked.begin(), ranked.end(), before);
  for (const TextId id : ranked) {
    const std::string_view name = korvel_package::text(columns, id);
    // Each kernel's slot index is paired with its name hash, so kernel_slot can find it by binary
    // search after the sort below.
    layout.kernel_index.push_back({kernel_hash(name), static_cast<std::uint32_t>(layout.kernels.size())});
    layout.kernels.emplace_back(name);
  }
  std::sort(layout.kernel_index.begin(), layout.kernel_index.end());
  // One slot per kind, one per ranked kernel, and the other slot at the end.
  layout.slot_count = kTimelineKindSlots + static_cast<std::uint32_t>(layout.kernels.size()) + 1;
}

// Bins the samples of one tile of `columns` with `binner`; `slots` from
// kernel_slots_by_id for the same columns.
void bin_column_tile(internal::TimelineBinner& binner, const TimelineLayout& layout, const ProfileColumns& columns,
                     std::size_t tile, std::span<const std::pair<TextId, std::uint32_t>> slots,
                     std::span<std::uint64_t> cells) {
  binner.begin(cells);
  if (layout.bin_count == 0) return;
  // by_kernel is false when the layout has no slots past the kind slots; then each sample fills
  // only its kind slot.
  const bool by_kernel = layout.slot_count > kTimelineKindSlots;
  const std::uint32_t other = kTimelineKindSlots + static_cast<std::uint32_t>(layout.kernels.size());
  TextId last_kernel = 0;
  std::uint32_t last_slot = other;
  const ColumnChoice choice(layout, columns);
  const bool every_sample = !layout.kind && !layout.kernel;
  const korvel_package::SampleRange range = korvel_package::tile_samples(columns, tile);
  for (std::uint64_t s = range.first; s < range.last; ++s) {
    const Clipped part = clip(layout, columns.start_cycle[s], columns.end_cycle[s]);
    if (part.start >= part.end) continue;
    if (!every_sample && !choice.takes(columns, s)) continue;
    std::uint32_t kernel = 0;
    if (by_kernel && columns.kind[s] == ProfileStepKind::Compute) {
      const TextId id = columns.kernel[s];
      // Samples of one kernel often come in runs; the last id and its slot are cached, so a run
      // costs one binary search.
      if (id != last_kernel) {
        last_kernel = id;
        const auto it = std::lower_bound(slots.begin(), slots.end(), std::pair<TextId, std::uint32_t>{id, 0});
        last_slot = it != slots.end() && it->first == id ? it->second : other;
      }
      // A compute sample with no kernel name goes to the other slot; other kinds keep kernel 0 and
      // touch only their kind slot.
      kernel = id == korvel_package::kEmptyText ? other : last_slot;
    }
    binner.add(part, kind_slot(columns.kind[s]), kernel);
  }
  binner.end();
}

}  // namespace

TimelineLayout plan_timeline(const ProfileColumns& columns, const TimelineRequest& request) {
  TimelineLayout layout;
  layout.clock_hz = columns.clock_hz;
  layout.base = cycle_origin(columns);
  layout.span_cycles = profile_span(columns, layout.base);
  layout.kind = request.kind;
  layout.kernel = request.kernel;
  layout.from_offset = request.from_offset;
  // to_offset is never below from_offset, so width cannot wrap; without an end the range runs to
  // the profile's span.
  layout.to_offset = std::max(request.to_offset.value_or(layout.span_cycles), request.from_offset);
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  // Example: a request for 100 bins over 40 cycles gets 40; an empty range gets none, which
  // bin_tile and bin_start check for.
  layout.bin_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(request.bin_count, width));

  for (std::uint32_t i = 0; i < korvel_package::tile_count(columns); ++i) {
    // rows holds tile indices, not physical tile numbers. The stable sort orders them by physical
    // tile and keeps file order for equal numbers.
    if (request.tiles.empty() || request.tiles.contains(columns.physical_tile[i])) layout.rows.push_back(i);
  }
  std::stable_sort(layout.rows.begin(), layout.rows.end(), [&](std::uint32_t a, std::uint32_t b) {
    return columns.physical_tile[a] < columns.physical_tile[b];
  });
  if (request.kernel_count > 0) rank_kernels(columns, layout, request.kernel_count);
  return layout;
}

TimelineLayout plan_timeline(const ProfileReport& report, const TimelineRequest& request) {
  return plan_timeline(korvel_package::to_columns(report), request);
}

std::uint64_t bin_start(const TimelineLayout& layout, std::uint32_t bin) noexcept {
  if (layout.bin_count == 0) return layout.from_offset;
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  // Example: from 0, width 10 and 3 bins give bin 1 a start of 3 and bin 2 a start of 6; bin 3
  // would start at 10, the range's end.
  return layout.from_offset + static_cast<std::uint64_t>(Wide{bin} * width / layout.bin_count);
}

std::uint32_t bin_of(const TimelineLayout& layout, std::uint64_t offset) noexcept {
  // The largest b with floor(b * width / bins) <= rel.
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  const std::uint64_t rel = offset - layout.from_offset;
  // Same rule as TimelineBinner::bin_holding, in Wide throughout; it needs a width above zero and
  // an offset in [from_offset, to_offset).
  return static_cast<std::uint32_t>((Wide{rel + 1} * layout.bin_count - 1) / width);
}

void bin_tile(const TimelineLayout& layout, const ProfileColumns& columns, std::size_t tile,
              std::span<std::uint64_t> cells) {
  internal::TimelineBinner binner(layout);
  bin_column_tile(binner, layout, columns, tile, kernel_slots_by_id(layout, columns), cells);
}

void bin_tile(const TimelineLayout& layout, const TileProfile& tile, std::span<std::uint64_t> cells) {
  internal::TimelineBinner binner(layout);
  binner.begin(cells);
  if (layout.bin_count == 0) return;
  const bool by_kernel = layout.slot_count > kTimelineKindSlots;
  for (const CycleSample& sample : tile.samples) {
    const Clipped part = clip(layout, sample.start_cycle, sample.end_cycle);
    if (part.start >= part.end) continue;
    // Filters compare strings here, as a TileProfile carries no dictionary ids.
    if (layout.kind && sample.step.kind != *layout.kind) continue;
    if (layout.kernel && sample.step.kernel != *layout.kernel) continue;
    const bool kernel = by_kernel && sample.step.kind == ProfileStepKind::Compute;
    binner.add(part, kind_slot(sample.step.kind), kernel ? kernel_slot(layout, sample.step.kernel) : 0);
  }
  binner.end();
}

Timeline bin_timeline(const ProfileColumns& columns, const TimelineRequest& request) {
  Timeline timeline{plan_timeline(columns, request), {}};
  const TimelineLayout& layout = timeline.layout;
  // Row r occupies cycles[r * row_cells, (r + 1) * row_cells), with slot_count values for each of
  // its bins.
  const std::size_t row_cells = std::size_t{layout.bin_count} * layout.slot_count;
  timeline.cycles.resize(layout.rows.size() * row_cells);
  internal::TimelineBinner binner(layout);
  const auto slots = kernel_slots_by_id(layout, columns);
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    bin_column_tile(binner, layout, columns, layout.rows[r], slots,
                    std::span(timeline.cycles).subspan(r * row_cells, row_cells));
  }
  return timeline;
}

Timeline bin_timeline(const ProfileReport& report, const TimelineRequest& request) {
  return bin_timeline(korvel_package::to_columns(report), request);
}

std::span<const std::uint64_t> timeline_cell(const Timeline& timeline, std::size_t row, std::uint32_t bin) noexcept {
  const TimelineLayout& layout = timeline.layout;
  // bin_count may be fewer than asked (never more bins than cycles), so a
  // caller's bin can lie outside: that cell is empty, not another row's.
  if (row >= layout.rows.size() || bin >= layout.bin_count) return {};
  const std::size_t at = (row * layout.bin_count + bin) * layout.slot_count;
  if (at + layout.slot_count > timeline.cycles.size()) return {};
  return std::span(timeline.cycles).subspan(at, layout.slot_count);
}

std::optional<StepKind> dominant_kind(std::span<const std::uint64_t> cell) noexcept {
  std::optional<StepKind> best;
  std::uint64_t most = 0;
  for (std::uint32_t k = 0; k < kTimelineKindSlots && k < cell.size(); ++k) {
    // Only a strictly greater count replaces the best, so ties go to the lower kind and an
    // all-zero cell yields none.
    if (cell[k] > most) {
      most = cell[k];
      best = static_cast<StepKind>(k);
    }
  }
  return best;
}

std::optional<std::uint32_t> dominant_kernel(std::span<const std::uint64_t> cell) noexcept {
  std::optional<std::uint32_t> best;
  std::uint64_t most = 0;
  for (std::size_t k = kTimelineKindSlots; k < cell.size(); ++k) {
    if (cell[k] > most) {
      most = cell[k];
      // Kernel numbers index layout.kernels; the final other slot comes out as kernels.size().
      best = static_cast<std::uint32_t>(k - kTimelineKindSlots);
    }
  }
  return best;
}

}  // namespace korvel_profile
