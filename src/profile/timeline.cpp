#include "korvel/profile/timeline.h"

#include <algorithm>
#include <string_view>

#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "profile/internal/flat_hash.h"

namespace korvel_profile {
namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileReport;
using korvel_package::TileProfile;

// Range widths and bin counts can multiply past 64 bits (a to_offset near
// 2^64); the wide product keeps the bounds exact there.
__extension__ typedef unsigned __int128 Wide;

// Kernel names come from the file: their hash is keyed by the process's seed.
std::uint64_t kernel_hash(std::string_view text) noexcept { return internal::hash_text(text); }

// The part [start, end) of a sample inside the layout's range; start >= end when none.
struct Clipped {
  std::uint64_t start;
  std::uint64_t end;
};

Clipped clip(const TimelineLayout& layout, const CycleSample& sample) noexcept {
  const std::uint64_t offset = sample_offset(sample, layout.base);
  return {std::max(offset, layout.from_offset), std::min(offset + duration(sample), layout.to_offset)};
}

std::uint32_t kernel_slot(const TimelineLayout& layout, std::string_view kernel) noexcept {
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

void rank_kernels(const ProfileReport& report, TimelineLayout& layout, std::uint32_t kernel_count) {
  // Each kernel's cycles in view, found through the seeded table; a run of
  // samples of one kernel looks it up once.
  internal::IndexMap<std::string_view> index;
  std::vector<std::pair<std::string_view, std::uint64_t>> ranked;
  std::string_view last;
  std::uint32_t last_at = internal::IndexMap<std::string_view>::kAbsent;
  for (const std::uint32_t row : layout.rows) {
    for (const CycleSample& sample : report.tiles[row].samples) {
      if (sample.step.kind != korvel_package::ProfileStepKind::Compute || sample.step.kernel.empty()) continue;
      const Clipped part = clip(layout, sample);
      if (part.start >= part.end) continue;
      const std::string_view kernel = sample.step.kernel;
      if (last_at == internal::IndexMap<std::string_view>::kAbsent || kernel != last) {
        const std::uint64_t hash = kernel_hash(kernel);
        last_at = index.find(kernel, hash);
        if (last_at == internal::IndexMap<std::string_view>::kAbsent) {
          last_at = static_cast<std::uint32_t>(ranked.size());
          index.insert(kernel, hash, last_at);
          ranked.push_back({kernel, 0});
        }
        last = kernel;
      }
      ranked[last_at].second += part.end - part.start;
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  ranked.resize(std::min<std::size_t>(ranked.size(), kernel_count));
  for (const auto& [name, _] : ranked) {
    layout.kernel_index.push_back({kernel_hash(name), static_cast<std::uint32_t>(layout.kernels.size())});
    layout.kernels.emplace_back(name);
  }
  std::sort(layout.kernel_index.begin(), layout.kernel_index.end());
  layout.slot_count = kTimelineKindSlots + static_cast<std::uint32_t>(layout.kernels.size()) + 1;
}

}  // namespace

TimelineLayout plan_timeline(const ProfileReport& report, const TimelineRequest& request) {
  TimelineLayout layout;
  layout.clock_hz = report.clock_hz;
  layout.base = cycle_origin(report);
  layout.span_cycles = profile_span(report, layout.base);
  layout.from_offset = request.from_offset;
  layout.to_offset = std::max(request.to_offset.value_or(layout.span_cycles), request.from_offset);
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  layout.bin_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(request.bin_count, width));

  for (std::uint32_t i = 0; i < report.tiles.size(); ++i) {
    if (request.tiles.empty() || request.tiles.contains(report.tiles[i].physical_tile)) layout.rows.push_back(i);
  }
  std::stable_sort(layout.rows.begin(), layout.rows.end(), [&](std::uint32_t a, std::uint32_t b) {
    return report.tiles[a].physical_tile < report.tiles[b].physical_tile;
  });
  if (request.kernel_count > 0) rank_kernels(report, layout, request.kernel_count);
  return layout;
}

std::uint64_t bin_start(const TimelineLayout& layout, std::uint32_t bin) noexcept {
  if (layout.bin_count == 0) return layout.from_offset;
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  return layout.from_offset + static_cast<std::uint64_t>(Wide{bin} * width / layout.bin_count);
}

std::uint32_t bin_of(const TimelineLayout& layout, std::uint64_t offset) noexcept {
  // The largest b with floor(b * width / bins) <= rel.
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  const std::uint64_t rel = offset - layout.from_offset;
  return static_cast<std::uint32_t>((Wide{rel + 1} * layout.bin_count - 1) / width);
}

void bin_tile(const TimelineLayout& layout, const TileProfile& tile, std::span<std::uint64_t> cells) {
  std::fill(cells.begin(), cells.end(), 0);
  if (layout.bin_count == 0) return;
  const std::uint32_t slots = layout.slot_count;
  const bool by_kernel = slots > kTimelineKindSlots;
  const std::uint64_t width = layout.to_offset - layout.from_offset;
  const std::uint64_t bins = layout.bin_count;
  // With the product of width and bins inside 64 bits, the cheaper division does.
  const bool narrow = width <= ~std::uint64_t{0} / (bins + 1);
  const auto start_of = [&](std::uint64_t bin) {
    return layout.from_offset + (narrow ? bin * width / bins : static_cast<std::uint64_t>(Wide{bin} * width / bins));
  };
  for (const CycleSample& sample : tile.samples) {
    Clipped part = clip(layout, sample);
    if (part.start >= part.end) continue;
    const auto kind = static_cast<std::uint32_t>(sample.step.kind);
    const bool kernel = by_kernel && sample.step.kind == korvel_package::ProfileStepKind::Compute;
    const std::uint32_t kernel_at = kernel ? kernel_slot(layout, sample.step.kernel) : 0;
    const std::uint64_t rel = part.start - layout.from_offset;
    std::uint64_t bin = narrow ? ((rel + 1) * bins - 1) / width : bin_of(layout, part.start);
    while (part.start < part.end) {
      const std::uint64_t next = std::min(start_of(bin + 1), part.end);
      std::uint64_t* cell = cells.data() + bin * slots;
      cell[kind] += next - part.start;
      if (kernel) cell[kernel_at] += next - part.start;
      part.start = next;
      ++bin;
    }
  }
}

Timeline bin_timeline(const ProfileReport& report, const TimelineRequest& request) {
  Timeline timeline{plan_timeline(report, request), {}};
  const TimelineLayout& layout = timeline.layout;
  const std::size_t row_cells = std::size_t{layout.bin_count} * layout.slot_count;
  timeline.cycles.resize(layout.rows.size() * row_cells);
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    bin_tile(layout, report.tiles[layout.rows[r]], std::span(timeline.cycles).subspan(r * row_cells, row_cells));
  }
  return timeline;
}

std::span<const std::uint64_t> timeline_cell(const Timeline& timeline, std::size_t row, std::uint32_t bin) noexcept {
  const TimelineLayout& layout = timeline.layout;
  const std::size_t at = (row * layout.bin_count + bin) * layout.slot_count;
  return std::span(timeline.cycles).subspan(at, layout.slot_count);
}

std::optional<StepKind> dominant_kind(std::span<const std::uint64_t> cell) noexcept {
  std::optional<StepKind> best;
  std::uint64_t most = 0;
  for (std::uint32_t k = 0; k < kTimelineKindSlots && k < cell.size(); ++k) {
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
      best = static_cast<std::uint32_t>(k - kTimelineKindSlots);
    }
  }
  return best;
}

}  // namespace korvel_profile
