#include "korvel/profile/query.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/group_key.h"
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

// A group during the pass: the sample that opened it and, once a second
// sample joins, an accumulator. A one-sample group needs nothing more, since
// its figures follow from that sample; names and dimensions are built only
// for the groups that survive the limit. Unique groups thus cost a few dozen
// bytes each, not an owned name, a map and a set of lists.
struct Group {
  const CycleSample* opener = nullptr;
  std::uint32_t tile = 0;                // the opener's physical tile
  std::uint32_t accumulator = kAbsent;   // index into Pass::accumulators
};

// The working state of one pass.
struct Pass {
  const Query& q;
  std::uint32_t base = 0;
  std::uint64_t clock_hz = 0;
  std::vector<Group> groups;
  std::vector<Accumulator> accumulators;
  // The figures of groups summarised during the pass, when groups are
  // streamed (see StreamedTileFinder); `accumulators` then stays empty, and
  // Group::accumulator indexes this list instead.
  std::vector<GroupSummary> streamed;
  SampleListing listing;
  std::uint64_t matched = 0;
  std::uint64_t span = 0;
};

std::uint32_t open_group(Pass& pass, std::uint32_t tile, const CycleSample& sample) {
  pass.groups.push_back({&sample, tile, kAbsent});
  return static_cast<std::uint32_t>(pass.groups.size() - 1);
}

// Groups keep their accumulators until the pass ends: the usual case, where
// any sample may join any group.
struct RetainedGroups {
  Accumulator& open_accumulator(Pass& pass, Group& group, std::uint64_t opener_offset) {
    group.accumulator = static_cast<std::uint32_t>(pass.accumulators.size());
    return pass.accumulators.emplace_back(make_accumulator({}, opener_offset));
  }
  Accumulator& accumulator(Pass& pass, const Group& group) { return pass.accumulators[group.accumulator]; }
  void end_tile(Pass&) {}
};

// Adds a sample to a group other than the one it opened.
template <typename Finder>
void add_to_group(Pass& pass, Finder& finder, Group& group, std::uint32_t tile, const CycleSample& sample,
                  std::uint32_t sample_duration, std::uint64_t offset) {
  if (group.accumulator == kAbsent) {
    // The second sample: the opener goes first, as it came first.
    const CycleSample& opener = *group.opener;
    const std::uint64_t opener_offset = sample_offset(opener, pass.base);
    Accumulator& acc = finder.open_accumulator(pass, group, opener_offset);
    add_sample(acc, duration(opener), group.tile, opener.step.phase, opener.step.epoch, opener_offset);
  }
  add_sample(finder.accumulator(pass, group), sample_duration, tile, sample.step.phase, sample.step.epoch, offset);
}

// Kind: one slot per kind.
struct KindFinder : RetainedGroups {
  std::array<std::uint32_t, 4> slots{kAbsent, kAbsent, kAbsent, kAbsent};

  std::uint32_t find(Pass& pass, std::uint32_t tile, const CycleSample& sample) {
    std::uint32_t& slot = slots[group_number(GroupBy::Kind, tile, sample)];
    if (slot == kAbsent) slot = open_group(pass, tile, sample);
    return slot;
  }
};

// Phase and Tile by a number per name (Key std::uint64_t); Kernel, Operation
// and Metadata by the name itself (Key std::string_view), viewed inside the
// report or a library constant, which outlives the pass. A tile's samples
// come together, so the last group found is often the next one.
template <typename Key>
struct KeyedFinder : RetainedGroups {
  static constexpr bool kText = std::is_same_v<Key, std::string_view>;

  GroupBy group_by = GroupBy::Kernel;
  std::string_view metadata_key;  // for text keys
  IndexMap<Key> index;  // keys kept in the slots: comparing them is cheaper than reading an opener again
  Key last_key{};
  std::uint32_t last_index = kAbsent;

  std::uint32_t find(Pass& pass, std::uint32_t tile, const CycleSample& sample) {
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
    std::uint32_t found = index.find(key, hash);
    if (found == IndexMap<Key>::kAbsent) {
      found = open_group(pass, tile, sample);
      index.insert(key, hash, found);
    }
    last_key = key;
    last_index = found;
    return found;
  }
};

// Tile, when no tile number repeats in the report: a group then holds the
// samples of one tile, which come together, so it is summarised as soon as
// its tile ends, and one accumulator serves every group in turn. Its lists
// stay small and warm, and are reused from group to group.
struct StreamedTileFinder {
  std::uint32_t current = kAbsent;  // the group of the tile being walked
  Accumulator shared;

  std::uint32_t find(Pass& pass, std::uint32_t tile, const CycleSample& sample) {
    if (current == kAbsent) current = open_group(pass, tile, sample);
    return current;
  }
  Accumulator& open_accumulator(Pass& pass, Group& group, std::uint64_t opener_offset) {
    restart_accumulator(shared, opener_offset);
    group.accumulator = static_cast<std::uint32_t>(pass.streamed.size());
    pass.streamed.emplace_back();
    return shared;
  }
  Accumulator& accumulator(Pass&, const Group&) { return shared; }
  void end_tile(Pass& pass) {
    if (current == kAbsent) return;
    const Group& group = pass.groups[current];
    if (group.accumulator != kAbsent) pass.streamed[group.accumulator] = summarize_group({}, shared, pass.clock_hz);
    current = kAbsent;
  }
};

// Whether every tile of the report has its own physical tile number.
bool tile_numbers_unique(const ProfileReport& report) {
  DistinctSet seen;
  for (const TileProfile& tile : report.tiles) seen.insert(tile.physical_tile);
  return seen.size() == report.tiles.size();
}

// The single pass: offsets, span, filter, groups and listing. The span is
// taken here rather than in a pass of its own, so every sample is read once.
template <typename Finder>
void walk(const ProfileReport& report, std::uint32_t base, Pass& pass, Finder& finder) {
  const Query& q = pass.q;
  const bool tile_filter = !q.tiles.empty();
  // The kind is checked here, inline; matches_step only when more is asked.
  const bool kind_filter = q.kind.has_value();
  const StepKind wanted_kind = q.kind.value_or(StepKind{});
  const bool step_filter = has_criteria_beyond_kind(q);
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
      if (kind_filter && kind_of(sample) != wanted_kind) continue;
      if (step_filter && !matches_step(q, sample, offset, sample_duration)) continue;
      ++matched;
      Group& group = pass.groups[finder.find(pass, t, sample)];
      if (group.opener != &sample) add_to_group(pass, finder, group, t, sample, sample_duration, offset);
      if (listing) offer(pass.listing, {t, offset, sample_duration, &sample});
    }
    finder.end_tile(pass);
  }
  pass.span = span;
  pass.matched = matched;
}

// The figures of a group that holds only its opener, as summarize_group
// would give them.
GroupSummary one_sample_summary(const CycleSample& sample, std::uint32_t base, std::uint64_t clock_hz) {
  const std::uint32_t cycles = duration(sample);
  const std::uint64_t offset = sample_offset(sample, base);
  GroupSummary s;
  s.sample_count = 1;
  s.tile_count = 1;
  s.phase_count = 1;
  s.phase_cycles = cycles;
  s.phase_ms = cycles_to_ms(cycles, clock_hz);
  s.work_cycles = cycles;
  s.average_active_tiles = cycles == 0 ? 0.0 : 1.0;
  s.mean_cycles = static_cast<double>(cycles);
  s.p50_cycles = s.p95_cycles = s.maximum_cycles = cycles;
  s.first_offset = offset;
  s.last_offset = offset + cycles;
  return s;
}

// A group's place in the order: its sort key, first offset and index; the
// name is read from the opener only when these tie.
struct Ranked {
  std::uint64_t key = 0;
  std::uint64_t first_offset = 0;
  std::uint32_t group = 0;
};

std::uint64_t sort_key(SortBy sort_by, const GroupSummary& s) noexcept {
  switch (sort_by) {
    case SortBy::PhaseCycles: return s.phase_cycles;
    case SortBy::WorkCycles: return s.work_cycles;
    case SortBy::MaximumCycles: return s.maximum_cycles;
    case SortBy::Samples: return s.sample_count;
    default: return 0;
  }
}

// Orders the groups as compare_groups orders their summaries and builds the
// summaries of those within the limit, with their names and dimensions. The
// summaries of groups with several samples are made (and their accumulators
// freed) first; one-sample groups keep nothing until they are listed.
std::vector<GroupSummary> ordered_groups(Pass& pass, std::uint64_t clock_hz) {
  const Query& q = pass.q;
  // Groups are either all streamed or all retained, so Group::accumulator
  // indexes this list either way.
  std::vector<GroupSummary> figures = std::move(pass.streamed);
  figures.reserve(figures.size() + pass.accumulators.size());
  for (Accumulator& acc : pass.accumulators) {
    figures.push_back(summarize_group({}, std::move(acc), clock_hz));
    acc = Accumulator{};
  }
  std::vector<Accumulator>().swap(pass.accumulators);
  const auto summary_of = [&](const Group& group) {
    return group.accumulator == kAbsent ? one_sample_summary(*group.opener, pass.base, clock_hz)
                                        : figures[group.accumulator];
  };

  std::vector<Ranked> ranked;
  ranked.reserve(pass.groups.size());
  for (std::uint32_t i = 0; i < pass.groups.size(); ++i) {
    const Group& group = pass.groups[i];
    if (group.accumulator == kAbsent) {
      const GroupSummary s = one_sample_summary(*group.opener, pass.base, clock_hz);
      ranked.push_back({sort_key(q.sort_by, s), s.first_offset, i});
    } else {
      const GroupSummary& s = figures[group.accumulator];
      ranked.push_back({sort_key(q.sort_by, s), s.first_offset, i});
    }
  }
  const std::string_view metadata_key = q.metadata_key ? std::string_view(*q.metadata_key) : std::string_view();
  const auto name_of = [&](std::uint32_t i, GroupNameBuffer& buffer) {
    const Group& group = pass.groups[i];
    return group_name(q.group_by, metadata_key, group.tile, *group.opener, buffer);
  };
  // compare_groups's order; names are unique, so it is total.
  const auto before = [&](const Ranked& a, const Ranked& b) {
    GroupNameBuffer a_buffer;
    GroupNameBuffer b_buffer;
    if (q.sort_by == SortBy::Name) {
      const auto by_name = name_of(a.group, a_buffer) <=> name_of(b.group, b_buffer);
      if (by_name != 0) return by_name < 0;
    } else if (a.key != b.key) {
      return a.key > b.key;
    }
    if (a.first_offset != b.first_offset) return a.first_offset < b.first_offset;
    return name_of(a.group, a_buffer) < name_of(b.group, b_buffer);
  };
  std::size_t kept = ranked.size();
  if (q.limit && *q.limit < kept) {
    kept = static_cast<std::size_t>(*q.limit);
    if (kept > 0) std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept - 1), ranked.end(), before);
    ranked.resize(kept);
  }
  std::sort(ranked.begin(), ranked.end(), before);

  std::vector<GroupSummary> groups;
  groups.reserve(kept);
  for (const Ranked& entry : ranked) {
    const Group& group = pass.groups[entry.group];
    GroupKey key = group_key(q, group.tile, *group.opener);
    GroupSummary s = summary_of(group);
    s.name = std::move(key.name);
    s.dimensions = std::move(key.dimensions);
    groups.push_back(std::move(s));
  }
  return groups;
}

}  // namespace

QueryReport query(const korvel_package::ProfileReport& report, const Query& q) {
  QueryReport result;
  result.clock_hz = report.clock_hz;
  result.tile_count = report.tiles.size();
  for (const TileProfile& tile : report.tiles) result.sample_count += tile.samples.size();
  result.at_offset = q.at_offset;

  const std::uint32_t base = cycle_origin(report);
  Pass pass{q, base, report.clock_hz, {}, {}, {}, make_listing(q.sample_limit)};
  switch (q.group_by) {
    case GroupBy::Kind: {
      KindFinder finder;
      walk(report, base, pass, finder);
      break;
    }
    case GroupBy::Tile:
      if (tile_numbers_unique(report)) {
        StreamedTileFinder finder;
        walk(report, base, pass, finder);
        break;
      }
      [[fallthrough]];
    case GroupBy::Phase: {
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

  result.groups = ordered_groups(pass, report.clock_hz);
  result.samples = listed_samples(std::move(pass.listing));
  return result;
}

}  // namespace korvel_profile
