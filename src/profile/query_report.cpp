#include "korvel/profile/query.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/group_key.h"
#include "korvel/profile/group_order.h"
#include "profile/internal/flat_hash.h"
#include "profile/internal/group_finders.h"
#include "profile/internal/group_statistics.h"
#include "profile/internal/sample_filter.h"
#include "profile/internal/sample_listing.h"

namespace korvel_profile {
namespace {

using namespace internal;

using korvel_package::CycleSample;
using korvel_package::ProfileReport;
using korvel_package::TileProfile;

constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
constexpr std::ptrdiff_t kPrefetchDistance = 8;      // samples
constexpr std::ptrdiff_t kTextPrefetchDistance = 4;  // samples

struct Group {
  std::string name;
  Accumulator acc;
};

// The working state of one pass.
struct Pass {
  const Query& q;
  std::vector<Group> groups;
  SampleListing listing;
  std::uint64_t matched = 0;
  std::uint64_t span = 0;
};

// Opens the sample's group. Only here are the name and dimensions built;
// the finders below tell groups apart by what group_key's names are made of.
std::uint32_t open_group(Pass& pass, std::uint32_t tile, const CycleSample& sample, std::uint64_t offset) {
  GroupKey key = group_key(pass.q, tile, sample);
  pass.groups.push_back({std::move(key.name), make_accumulator(std::move(key.dimensions), offset)});
  return static_cast<std::uint32_t>(pass.groups.size() - 1);
}

// Kind: one slot per kind.
struct KindFinder {
  std::array<std::uint32_t, 4> slots{kAbsent, kAbsent, kAbsent, kAbsent};

  std::uint32_t find(Pass& pass, std::uint32_t tile, const CycleSample& sample, std::uint64_t offset) {
    std::uint32_t& slot = slots[group_number(GroupBy::Kind, tile, sample)];
    if (slot == kAbsent) slot = open_group(pass, tile, sample, offset);
    return slot;
  }
};

// Phase and Tile by a number per name (Key std::uint64_t); Kernel, Operation
// and Metadata by the name itself (Key std::string_view), viewed inside the
// report or a library constant, which outlives the pass. A tile's samples
// come together, so the last group found is often the next one.
template <typename Key>
struct KeyedFinder {
  static constexpr bool kText = std::is_same_v<Key, std::string_view>;

  GroupBy group_by = GroupBy::Kernel;
  std::string_view metadata_key;  // for text keys
  IndexMap<Key> map;
  Key last_key{};
  std::uint32_t last_index = kAbsent;

  std::uint32_t find(Pass& pass, std::uint32_t tile, const CycleSample& sample, std::uint64_t offset) {
    Key key;
    if constexpr (kText) {
      key = group_text(group_by, metadata_key, sample);
    } else {
      key = group_number(group_by, tile, sample);
    }
    if (last_index != kAbsent && key == last_key) return last_index;
    std::uint64_t hash;
    if constexpr (kText) {
      hash = hash_text(key);
    } else {
      hash = mix64(key);
    }
    std::uint32_t index = map.find(key, hash);
    if (index == IndexMap<Key>::kAbsent) {
      index = open_group(pass, tile, sample, offset);
      map.insert(key, hash, index);
    }
    last_key = key;
    last_index = index;
    return index;
  }
};

// The single pass: offsets, span, filter, groups and listing. The span is
// taken here rather than in a pass of its own, so every sample is read once.
template <typename Finder>
void walk(const ProfileReport& report, std::uint32_t base, Pass& pass, Finder& finder) {
  const Query& q = pass.q;
  const bool tile_filter = !q.tiles.empty();
  const bool step_filter = has_step_criteria(q);
  const bool listing = q.sample_limit > 0;
  const bool operation_text = q.group_by == GroupBy::Operation || q.operation_contains;
  const bool metadata_list = q.group_by == GroupBy::Metadata || !q.metadata.empty();
  const bool prefetch_texts = operation_text || metadata_list;
  std::uint64_t span = 0;
  std::uint64_t matched = 0;
  for (const TileProfile& tile : report.tiles) {
    const std::uint32_t t = tile.physical_tile;
    if (tile_filter && !q.tiles.contains(t)) {
      for (const CycleSample& sample : tile.samples) {
        span = std::max(span, sample_offset(sample, base) + duration(sample));
      }
      continue;
    }
    const CycleSample* const end = tile.samples.data() + tile.samples.size();
    for (const CycleSample* it = tile.samples.data(); it != end; ++it) {
      const CycleSample& sample = *it;
      // Samples are large records; fetching a few ahead hides the memory latency.
      if (end - it > kPrefetchDistance) {
        const char* ahead = reinterpret_cast<const char*>(it + kPrefetchDistance);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
        __builtin_prefetch(ahead + sizeof(CycleSample) - 1);
      }
      // Texts held outside the record: their addresses are known once the
      // record, fetched above, has arrived.
      if (prefetch_texts && end - it > kTextPrefetchDistance) {
        const korvel_package::ProfileStep& step = it[kTextPrefetchDistance].step;
        if (operation_text) __builtin_prefetch(step.operation.data());
        if (metadata_list) {
          const char* entries = reinterpret_cast<const char*>(step.metadata.data());
          const std::size_t bytes = step.metadata.size() * sizeof(korvel_package::ProfileMetadata);
          for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(entries + line);
        }
      }
      const std::uint64_t offset = sample_offset(sample, base);
      const std::uint32_t sample_duration = duration(sample);
      span = std::max(span, offset + sample_duration);
      if (step_filter && !matches_step(q, sample, offset, sample_duration)) continue;
      ++matched;
      Accumulator& acc = pass.groups[finder.find(pass, t, sample, offset)].acc;
      add_sample(acc, sample_duration, t, sample.step.phase, sample.step.epoch, offset);
      if (listing) offer(pass.listing, {t, offset, sample_duration, &sample});
    }
  }
  pass.span = span;
  pass.matched = matched;
}

}  // namespace

QueryReport query(const korvel_package::ProfileReport& report, const Query& q) {
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  for (const TileProfile& tile : report.tiles) result.sample_count += tile.samples.size();
  result.at_offset = q.at_offset;

  const std::uint32_t base = cycle_origin(report);
  Pass pass{q, {}, make_listing(q.sample_limit)};
  switch (q.group_by) {
    case GroupBy::Kind: {
      KindFinder finder;
      walk(report, base, pass, finder);
      break;
    }
    case GroupBy::Phase:
    case GroupBy::Tile: {
      KeyedFinder<std::uint64_t> finder;
      finder.group_by = q.group_by;
      walk(report, base, pass, finder);
      break;
    }
    default: {
      KeyedFinder<std::string_view> finder;
      finder.group_by = q.group_by;
      if (q.metadata_key) finder.metadata_key = *q.metadata_key;
      walk(report, base, pass, finder);
      break;
    }
  }
  result.matched_sample_count = pass.matched;
  result.profile_span_cycles = pass.span;
  result.profile_span_ms = cycles_to_ms(pass.span, report.clock_hz);

  result.groups.reserve(pass.groups.size());
  for (Group& group : pass.groups) {
    result.groups.push_back(summarize_group(std::move(group.name), std::move(group.acc), report.clock_hz));
    group.acc = Accumulator{};  // release the samples as we go
  }
  order_groups(result.groups, q.sort_by, q.limit);
  result.samples = listed_samples(std::move(pass.listing));
  return result;
}

}  // namespace korvel_profile
