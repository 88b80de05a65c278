#include "korvel/profile/query.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "korvel/package/words.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "korvel/profile/cycle_origin.h"
#include "korvel/profile/group_key.h"
#include "korvel/profile/group_order.h"
#include "profile/internal/flat_hash.h"
#include "profile/internal/group_names.h"
#include "profile/internal/group_statistics.h"
#include "profile/internal/sample_filter.h"
#include "profile/internal/sample_listing.h"

namespace korvel_profile {
namespace {

using namespace internal;

using korvel_package::MetadataIds;
using korvel_package::ProfileColumns;
using korvel_package::ProfileStepKind;
using korvel_package::TextId;

constexpr std::uint32_t kAbsent = ~std::uint32_t{0};

// A group during the pass: the sample that opened it and, once a second
// sample joins, an accumulator. A one-sample group needs nothing more, since
// its figures follow from that sample; names and dimensions are built only
// for the groups that survive the limit. Unique groups thus cost 16 bytes
// each, not an owned name, a map and a set of lists.
struct Group {
  std::uint64_t opener = 0;             // sample index
  std::uint32_t tile = 0;               // the opener's physical tile
  std::uint32_t accumulator = kAbsent;  // index into Pass::accumulators
};

// The stand-in for a name under the text groupings: a dictionary id, or
// `virtual_name` for the one name that is a library constant ("(no kernel)",
// "(missing)") when the dictionary does not hold that text itself. A name
// the dictionary holds has its id, so a kernel literally named "(no kernel)"
// joins the empty kernel's group, as equal names must.
struct TextNames {
  TextId constant_id = 0;  // the constant's id, or virtual_name
  TextId virtual_name = 0;
  std::string_view constant;
  // Where the constant sorts among the dictionary's texts when it is not one
  // of them: the number of texts before it.
  std::uint64_t constant_rank = 0;

  static TextNames of(const ProfileColumns& columns, std::string_view constant) {
    TextNames names;
    names.constant = constant;
    names.virtual_name = static_cast<TextId>(korvel_package::text_count(columns));
    if (!korvel_package::find_text(columns, constant, names.constant_id)) {
      names.constant_id = names.virtual_name;
      std::uint64_t low = 0;
      std::uint64_t high = names.virtual_name;
      while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (korvel_package::text(columns, static_cast<TextId>(middle)) < constant) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      names.constant_rank = low;
    }
    return names;
  }

  std::string_view text(const ProfileColumns& columns, TextId id) const {
    return id == virtual_name ? constant : korvel_package::text(columns, id);
  }

  // A number that orders names as their bytes do: ids keep the dictionary's
  // order, and the constant slots in between.
  std::uint64_t order(TextId id) const { return id == virtual_name ? 2 * constant_rank : 2 * std::uint64_t{id} + 1; }
};

// What the filter compares, found once per query: texts as dictionary ids.
struct Filter {
  bool tiles = false;
  bool kind = false;
  // Per stored kind byte: 1 when the query keeps that kind (every byte when
  // it asks for none), so the test is one load whatever the byte holds.
  std::array<std::uint8_t, 256> kind_selected{};
  bool nothing = false;  // a text the query asks for is not in the profile
  bool beyond_kind = false;
  bool kernel = false;
  TextId kernel_id = 0;
  bool operation = false;
  std::string_view needle;
  std::vector<std::uint8_t> contains;  // per text id: 0 not yet looked at, 1 no, 2 yes
  std::vector<std::uint32_t> phases;   // ascending
  bool at_offset = false;
  std::uint64_t at = 0;
  // The time range, closed up to [range_from, range_to) with open ends at 0
  // and past every offset (offsets and ends stay below 2^33).
  bool range = false;
  std::uint64_t range_from = 0;
  std::uint64_t range_to = 0;
  struct Entry {
    TextId name = 0;
    bool any_value = true;
    TextId value = 0;
  };
  std::vector<Entry> metadata;

  static Filter of(const ProfileColumns& columns, const Query& q) {
    Filter f;
    f.tiles = !q.tiles.empty();
    f.kind = q.kind.has_value() || !q.kinds.empty();
    const std::uint8_t wanted = internal::wanted_kinds(q);
    for (unsigned k = 0; k < f.kind_selected.size(); ++k) {
      f.kind_selected[k] = !f.kind || (k < 8 && ((wanted >> k) & 1u) != 0) ? 1 : 0;
    }
    if (q.kernel) {
      f.kernel = true;
      if (!korvel_package::find_text(columns, *q.kernel, f.kernel_id)) f.nothing = true;
    }
    if (q.operation_contains) {
      f.operation = true;
      f.needle = *q.operation_contains;
      f.contains.assign(korvel_package::text_count(columns), 0);
    }
    f.phases.assign(q.phases.begin(), q.phases.end());
    if (q.at_offset) {
      f.at_offset = true;
      f.at = *q.at_offset;
    }
    if (q.from_offset || q.to_offset) {
      f.range = true;
      f.range_from = q.from_offset.value_or(0);
      f.range_to = q.to_offset.value_or(std::numeric_limits<std::uint64_t>::max());
      if (internal::empty_range(q)) f.nothing = true;
    }
    for (const MetadataFilter& wanted : q.metadata) {
      Entry entry;
      if (!korvel_package::find_text(columns, wanted.name, entry.name)) f.nothing = true;
      if (wanted.value) {
        entry.any_value = false;
        if (!korvel_package::find_text(columns, *wanted.value, entry.value)) f.nothing = true;
      }
      f.metadata.push_back(entry);
    }
    f.beyond_kind = f.kernel || f.operation || !f.phases.empty() || f.at_offset || f.range || !f.metadata.empty();
    return f;
  }

  bool operation_contains(const ProfileColumns& columns, TextId id) {
    std::uint8_t& known = contains[id];
    if (known == 0) known = korvel_package::text(columns, id).find(needle) == std::string_view::npos ? 1 : 2;
    return known == 2;
  }

  // Every criterion but the tile and the kind, which the pass checks itself.
  bool matches(const ProfileColumns& columns, std::uint64_t s, std::uint64_t offset, std::uint32_t length) {
    if (kernel && columns.kernel[s] != kernel_id) return false;
    if (operation && !operation_contains(columns, columns.operation[s])) return false;
    if (!phases.empty()) {
      const std::uint32_t phase = columns.phase[s];
      if (phases.size() <= 8 ? std::find(phases.begin(), phases.end(), phase) == phases.end()
                             : !std::binary_search(phases.begin(), phases.end(), phase)) {
        return false;
      }
    }
    // offset < 2^32, so offset + length cannot overflow.
    if (at_offset && (at < offset || at >= offset + length)) return false;
    // A sample shares a cycle with [range_from, range_to) when it has one and
    // starts before the range ends and ends after it starts.
    if (range && (length == 0 || offset >= range_to || offset + length <= range_from)) return false;
    if (!metadata.empty()) {
      const MetadataIds* first = columns.metadata.data() + columns.metadata_offsets[s];
      const MetadataIds* last = columns.metadata.data() + columns.metadata_offsets[s + 1];
      for (const Entry& wanted : metadata) {
        const MetadataIds* it = first;
        while (it != last && !(it->name == wanted.name && (wanted.any_value || it->value == wanted.value))) ++it;
        if (it == last) return false;
      }
    }
    return true;
  }
};

// The working state of one pass.
struct Pass {
  const ProfileColumns& columns;
  const Query& q;
  std::uint32_t base = 0;
  std::uint64_t clock_hz = 0;
  std::vector<Group> groups;
  std::vector<Accumulator> accumulators;
  // The figures of groups summarised during the pass, when groups are
  // streamed (see walk_tiles); `accumulators` then stays empty, and
  // Group::accumulator indexes this list instead.
  std::vector<GroupSummary> streamed;
  SampleListing listing;
  std::uint64_t matched = 0;
  std::uint64_t span = 0;
};

std::uint32_t open_group(Pass& pass, std::uint32_t tile, std::uint64_t s) {
  pass.groups.push_back({s, tile, kAbsent});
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
};

// Adds a sample to a group other than the one it opened.
template <typename Finder>
void add_to_group(Pass& pass, Finder& finder, Group& group, std::uint32_t tile, std::uint64_t s,
                  std::uint32_t length, std::uint64_t offset) {
  const ProfileColumns& c = pass.columns;
  if (group.accumulator == kAbsent) {
    // The second sample: the opener goes first, as it came first.
    const std::uint64_t o = group.opener;
    const std::uint64_t opener_offset = sample_offset(c, o, pass.base);
    Accumulator& acc = finder.open_accumulator(pass, group, opener_offset);
    add_sample(acc, duration(c, o), group.tile, c.phase[o], c.epoch[o], opener_offset);
  }
  add_sample(finder.accumulator(pass, group), length, tile, c.phase[s], c.epoch[s], offset);
}

// The group number of a kind: its value, and a stored value outside the
// enumeration as Exchange, whose name it gets.
constexpr std::uint32_t kind_number(ProfileStepKind kind) noexcept {
  const auto value = static_cast<std::uint32_t>(kind);
  return value <= static_cast<std::uint32_t>(ProfileStepKind::Idle) ? value : 0;
}

// Kind: one slot per kind.
struct KindFinder : RetainedGroups {
  std::array<std::uint32_t, 4> slots{kAbsent, kAbsent, kAbsent, kAbsent};

  std::uint32_t find(Pass& pass, std::uint32_t tile, std::uint64_t s) {
    std::uint32_t& slot = slots[kind_number(pass.columns.kind[s])];
    if (slot == kAbsent) slot = open_group(pass, tile, s);
    return slot;
  }
};

// The name id of sample `s` under a text grouping.
struct TextKey {
  GroupBy group_by = GroupBy::Kernel;
  TextNames names;
  bool key_known = false;  // Metadata: whether the dictionary holds the key
  TextId key = 0;

  static TextKey of(const ProfileColumns& columns, const Query& q) {
    TextKey k;
    k.group_by = q.group_by;
    k.names = TextNames::of(columns, q.group_by == GroupBy::Kernel ? kNoKernelName : kMissingMetadataValue);
    if (q.group_by == GroupBy::Metadata) {
      k.key_known = korvel_package::find_text(columns, q.metadata_key.value_or(""), k.key);
    }
    return k;
  }

  TextId operator()(const ProfileColumns& c, std::uint64_t s) const {
    switch (group_by) {
      case GroupBy::Kernel: {
        const TextId id = c.kernel[s];
        return id == korvel_package::kEmptyText ? names.constant_id : id;
      }
      case GroupBy::Operation: return c.operation[s];
      default: {
        if (key_known) {
          const std::uint32_t last = c.metadata_offsets[s + 1];
          for (std::uint32_t m = c.metadata_offsets[s]; m < last; ++m) {
            if (c.metadata[m].name == key) return c.metadata[m].value;
          }
        }
        return names.constant_id;
      }
    }
  }
};

// Kernel, Operation and Metadata: a dense table from name id to group.
struct TextFinder : RetainedGroups {
  TextKey key;
  std::vector<std::uint32_t> group_of;  // per name id (virtual name included)
  TextId last_id = 0;
  std::uint32_t last_group = kAbsent;

  std::uint32_t find(Pass& pass, std::uint32_t tile, std::uint64_t s) {
    const TextId id = key(pass.columns, s);
    // A tile's samples often repeat the name of the sample before.
    if (id == last_id && last_group != kAbsent) return last_group;
    std::uint32_t& group = group_of[id];
    if (group == kAbsent) group = open_group(pass, tile, s);
    last_id = id;
    last_group = group;
    return group;
  }
};

// Phase, and Tile when tile numbers repeat: by a number per name, (phase <<
// 32) | epoch or the tile, through a hash map. A tile's samples come
// together, so the last group found is often the next one.
struct NumberFinder : RetainedGroups {
  GroupBy group_by = GroupBy::Phase;
  IndexMap<std::uint64_t> index;
  std::uint64_t last_key = 0;
  std::uint32_t last_index = kAbsent;

  std::uint32_t find(Pass& pass, std::uint32_t tile, std::uint64_t s) {
    const std::uint64_t key =
        group_by == GroupBy::Tile ? tile : (std::uint64_t{pass.columns.phase[s]} << 32) | pass.columns.epoch[s];
    if (last_index != kAbsent && key == last_key) return last_index;
    const std::uint64_t hash = mix64(key);
    std::uint32_t found = index.find(key, hash);
    if (found == IndexMap<std::uint64_t>::kAbsent) {
      found = open_group(pass, tile, s);
      index.insert(key, hash, found);
    }
    last_key = key;
    last_index = found;
    return found;
  }
};

// Tile, when no tile number repeats in the profile: a group is then the
// matched samples of one tile, which lie together in the columns, and is
// summarised as soon as its tile is walked. The tile's matched samples are
// picked first (without a branch per sample when only the kind filters),
// then their figures are read in one loop into lists reused from tile to
// tile. Offsets and phases usually ascend within a tile, which makes the
// union of intervals and the count of phases running figures; a tile where
// either goes back takes the general accumulator instead.
//
// When a limit keeps fewer groups than there are tiles and the order does
// not need them, the percentiles wait until the groups are ranked: only the
// kept tiles are picked again for them (see percentiles).
struct TileWalk {
  Pass& pass;
  Filter& filter;
  bool percentiles_later = false;
  std::vector<std::uint32_t> picked;  // matched samples of the tile, as indexes from its first
  std::vector<std::uint32_t> durations;
  Accumulator fallback;

  TileWalk(Pass& p, Filter& f, bool later) : pass(p), filter(f), percentiles_later(later) {}

  std::uint32_t offset_at(std::uint64_t s) const { return pass.columns.start_cycle[s] - pass.base; }
  std::uint32_t length_at(std::uint64_t s) const { return pass.columns.end_cycle[s] - pass.columns.start_cycle[s]; }

  // Fills `picked` with tile t's matched samples and returns their number;
  // `span` grows to cover every sample of the tile, matched or not.
  std::uint64_t pick(std::size_t t, std::uint64_t& span) {
    const ProfileColumns& c = pass.columns;
    const std::uint32_t base = pass.base;
    const std::uint64_t first = c.tile_sample_offsets[t];
    const std::uint64_t count = c.tile_sample_offsets[t + 1] - first;
    const std::uint32_t* const start = c.start_cycle.data() + first;
    const std::uint32_t* const end = c.end_cycle.data() + first;
    const ProfileStepKind* const kind = c.kind.data() + first;
    std::uint64_t reach = span;
    std::uint64_t n = 0;
    if (filter.nothing || (filter.tiles && !pass.q.tiles.contains(c.physical_tile[t]))) {
      for (std::uint64_t i = 0; i < count; ++i) {
        reach = std::max(reach, std::uint64_t{static_cast<std::uint32_t>(start[i] - base)} + (end[i] - start[i]));
      }
    } else if (!filter.beyond_kind) {
      if (picked.size() < count) picked.resize(count);
      std::uint32_t* const out = picked.data();
      for (std::uint64_t i = 0; i < count; ++i) {
        reach = std::max(reach, std::uint64_t{static_cast<std::uint32_t>(start[i] - base)} + (end[i] - start[i]));
        out[n] = static_cast<std::uint32_t>(i);
        n += filter.kind_selected[static_cast<std::uint8_t>(kind[i])];
      }
    } else {
      if (picked.size() < count) picked.resize(count);
      std::uint32_t* const out = picked.data();
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = static_cast<std::uint32_t>(start[i] - base);
        const std::uint32_t length = end[i] - start[i];
        reach = std::max(reach, offset + length);
        if (filter.kind_selected[static_cast<std::uint8_t>(kind[i])] != 0 && filter.matches(c, first + i, offset, length)) {
          out[n++] = static_cast<std::uint32_t>(i);
        }
      }
    }
    span = reach;
    return n;
  }

  void walk() {
    const ProfileColumns& c = pass.columns;
    const bool listing = pass.q.sample_limit > 0;
    const std::uint32_t* const phase = c.phase.data();
    const std::uint32_t* const epoch = c.epoch.data();
    std::uint64_t span = 0;
    std::uint64_t matched = 0;
    for (std::size_t t = 0; t < korvel_package::tile_count(c); ++t) {
      const std::uint64_t n = pick(t, span);
      if (n == 0) continue;
      matched += n;
      const std::uint32_t tile = c.physical_tile[t];
      const std::uint64_t first = c.tile_sample_offsets[t];
      const std::uint32_t* const out = picked.data();
      const std::uint64_t opener = first + out[0];
      pass.groups.push_back({opener, tile, kAbsent});
      if (listing) {
        for (std::uint64_t k = 0; k < n; ++k) {
          const std::uint64_t s = first + out[k];
          offer(pass.listing, {tile, offset_at(s), length_at(s), s});
        }
      }
      if (n == 1) continue;

      durations.resize(n);
      std::uint64_t work = 0;
      std::uint32_t maximum = 0;
      std::uint64_t lowest = offset_at(opener);
      std::uint64_t highest_end = 0;
      // The union so far: closed runs total `covered`, the open one is [run_start, run_end).
      std::uint64_t covered = 0;
      std::uint64_t run_start = lowest;
      std::uint64_t run_end = lowest;
      std::uint64_t previous_offset = lowest;
      std::uint64_t previous_phase = (std::uint64_t{epoch[opener]} << 32) | phase[opener];
      std::uint64_t phase_count = 1;
      bool ascending = true;
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t s = first + out[k];
        const std::uint64_t offset = offset_at(s);
        const std::uint32_t length = length_at(s);
        const std::uint64_t until = offset + length;
        durations[k] = length;
        work += length;
        maximum = std::max(maximum, length);
        lowest = std::min(lowest, offset);
        highest_end = std::max(highest_end, until);
        ascending &= offset >= previous_offset;
        previous_offset = offset;
        const bool apart = offset > run_end;
        covered += apart ? run_end - run_start : 0;
        run_start = apart ? offset : run_start;
        run_end = apart ? until : std::max(run_end, until);
        const std::uint64_t phase_key = (std::uint64_t{epoch[s]} << 32) | phase[s];
        ascending &= phase_key >= previous_phase;
        phase_count += phase_key != previous_phase ? 1 : 0;
        previous_phase = phase_key;
      }
      pass.groups.back().accumulator = static_cast<std::uint32_t>(pass.streamed.size());
      GroupSummary& summary = pass.streamed.emplace_back();
      if (!ascending) {
        restart_accumulator(fallback, offset_at(opener));
        for (std::uint64_t k = 0; k < n; ++k) {
          const std::uint64_t s = first + out[k];
          add_sample(fallback, length_at(s), tile, phase[s], epoch[s], offset_at(s));
        }
        summary = summarize_group({}, fallback, pass.clock_hz);
        continue;
      }
      summary.sample_count = n;
      summary.tile_count = 1;
      summary.phase_count = phase_count;
      summary.work_cycles = work;
      summary.maximum_cycles = maximum;
      summary.first_offset = lowest;
      summary.last_offset = highest_end;
      if (!percentiles_later) {
        const auto [p50, p95] = median_and_p95(durations, maximum);
        summary.p50_cycles = p50;
        summary.p95_cycles = p95;
      }
      summary.phase_cycles = covered + (run_end - run_start);
      derive_figures(summary, pass.clock_hz);
    }
    pass.span = span;
    pass.matched = matched;
  }

  // Sets the percentiles of `summary`, the figures of `group` (of two
  // samples or more) that walk() left without them.
  void percentiles(const Group& group, GroupSummary& summary) {
    const ProfileColumns& c = pass.columns;
    const auto after = std::upper_bound(c.tile_sample_offsets.begin(), c.tile_sample_offsets.end(), group.opener);
    const auto t = static_cast<std::size_t>(after - c.tile_sample_offsets.begin()) - 1;
    std::uint64_t span = 0;
    const std::uint64_t n = pick(t, span);
    const std::uint64_t first = c.tile_sample_offsets[t];
    durations.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) durations[k] = length_at(first + picked[k]);
    const auto [p50, p95] = median_and_p95(durations, summary.maximum_cycles);
    summary.p50_cycles = p50;
    summary.p95_cycles = p95;
  }
};

// Whether every tile of the profile has its own physical tile number.
bool tile_numbers_unique(const ProfileColumns& columns) {
  DistinctSet seen;
  for (const std::uint32_t tile : columns.physical_tile) seen.insert(tile);
  return seen.size() == columns.physical_tile.size();
}

// The single pass: offsets, span, filter, groups and listing. The span is
// taken here rather than in a pass of its own, so every sample is read once.
template <typename Finder>
void walk(Pass& pass, Filter& filter, Finder& finder) {
  const ProfileColumns& c = pass.columns;
  const Query& q = pass.q;
  const std::uint32_t base = pass.base;
  const bool listing = q.sample_limit > 0;
  const std::uint32_t* const start = c.start_cycle.data();
  const std::uint32_t* const end = c.end_cycle.data();
  const ProfileStepKind* const kind = c.kind.data();
  std::uint64_t span = 0;
  std::uint64_t matched = 0;
  for (std::size_t t = 0; t < korvel_package::tile_count(c); ++t) {
    const std::uint32_t tile = c.physical_tile[t];
    const korvel_package::SampleRange range = korvel_package::tile_samples(c, t);
    if (filter.nothing || (filter.tiles && !q.tiles.contains(tile))) {
      for (std::uint64_t s = range.first; s < range.last; ++s) {
        span = std::max<std::uint64_t>(span, std::uint64_t{static_cast<std::uint32_t>(start[s] - base)} +
                                                 static_cast<std::uint32_t>(end[s] - start[s]));
      }
      continue;
    }
    for (std::uint64_t s = range.first; s < range.last; ++s) {
      const std::uint64_t offset = static_cast<std::uint32_t>(start[s] - base);
      const std::uint32_t length = end[s] - start[s];
      span = std::max(span, offset + length);
      if (filter.kind_selected[static_cast<std::uint8_t>(kind[s])] == 0) continue;
      if (filter.beyond_kind && !filter.matches(c, s, offset, length)) continue;
      ++matched;
      Group& group = pass.groups[finder.find(pass, tile, s)];
      if (group.opener != s) add_to_group(pass, finder, group, tile, s, length, offset);
      if (listing) offer(pass.listing, {tile, offset, length, s});
    }
  }
  pass.span = span;
  pass.matched = matched;
}

// Kind and the text groupings: few groups, each of many tiles' samples. A
// tile's matched samples are first dealt out by group into parts, then each
// part is read in one tight loop. Offsets and phases usually ascend within a
// tile, so a part's union of intervals is joined as it goes and only its
// closed runs are kept, its phases are counted where they change, and the
// tile is one tile run (see add_tile_part). A part whose offsets or phases go
// back takes add_sample, sample by sample.
template <typename Finder>
struct PartsWalk {
  Pass& pass;
  Filter& filter;
  Finder& finder;
  std::vector<std::uint32_t> picked;       // the tile's matched samples, as indexes from its first
  std::vector<std::uint32_t> part_of;      // per picked sample: its part
  std::vector<std::uint32_t> ordered;      // the picked samples, part by part, each in tile order
  std::vector<std::uint32_t> part_group;   // per part: its group
  std::vector<std::uint32_t> part_end;     // per part: its size, then where it ends in `ordered`
  std::vector<std::uint32_t> group_part;   // per group: its part in the tile `group_tile` names
  std::vector<std::uint32_t> group_tile;   // per group: 1 + the last tile that had a part for it
  std::vector<std::uint32_t> durations;    // of one part
  std::vector<std::uint64_t> runs;         // of one part
  std::vector<std::uint64_t> phase_keys;   // of one part

  PartsWalk(Pass& p, Filter& f, Finder& found) : pass(p), filter(f), finder(found) {}

  // Fills `picked`, `part_of`, `part_group` and the parts' sizes with tile
  // t's matched samples, opening their groups, and offers them to the
  // listing; returns their number. `span` grows to cover every sample of the
  // tile, matched or not.
  std::uint64_t pick(std::size_t t, std::uint64_t& span) {
    const ProfileColumns& c = pass.columns;
    const std::uint32_t base = pass.base;
    const std::uint32_t tile = c.physical_tile[t];
    const std::uint64_t first = c.tile_sample_offsets[t];
    const std::uint64_t count = c.tile_sample_offsets[t + 1] - first;
    const std::uint32_t* const start = c.start_cycle.data() + first;
    const std::uint32_t* const end = c.end_cycle.data() + first;
    const ProfileStepKind* const kind = c.kind.data() + first;
    const bool listing = pass.q.sample_limit > 0;
    const auto stamp = static_cast<std::uint32_t>(t + 1);
    std::uint64_t reach = span;
    std::uint64_t n = 0;
    part_group.clear();
    part_end.clear();
    if (filter.nothing || (filter.tiles && !pass.q.tiles.contains(tile))) {
      for (std::uint64_t i = 0; i < count; ++i) {
        reach = std::max(reach, std::uint64_t{static_cast<std::uint32_t>(start[i] - base)} + (end[i] - start[i]));
      }
      span = reach;
      return 0;
    }
    if (picked.size() < count) picked.resize(count);
    if (part_of.size() < count) part_of.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t offset = static_cast<std::uint32_t>(start[i] - base);
      const std::uint32_t length = end[i] - start[i];
      reach = std::max(reach, offset + length);
      if (filter.kind_selected[static_cast<std::uint8_t>(kind[i])] == 0) continue;
      if (filter.beyond_kind && !filter.matches(c, first + i, offset, length)) continue;
      const std::uint32_t group = finder.find(pass, tile, first + i);
      if (group >= group_tile.size()) {
        group_tile.resize(std::size_t{group} + 1, 0);
        group_part.resize(std::size_t{group} + 1);
      }
      if (group_tile[group] != stamp) {
        group_tile[group] = stamp;
        group_part[group] = static_cast<std::uint32_t>(part_group.size());
        part_group.push_back(group);
        part_end.push_back(0);
      }
      const std::uint32_t part = group_part[group];
      ++part_end[part];
      picked[n] = static_cast<std::uint32_t>(i);
      part_of[n] = part;
      ++n;
      if (listing) offer(pass.listing, {tile, offset, length, first + i});
    }
    span = reach;
    return n;
  }

  // Deals the picked samples out by part, keeping tile order within each.
  // One part is `picked` itself.
  void order_by_part(std::uint64_t n) {
    if (part_group.size() == 1) {
      std::swap(ordered, picked);
      return;
    }
    if (ordered.size() < n) ordered.resize(n);
    std::uint32_t position = 0;
    for (std::uint32_t& end : part_end) position += std::exchange(end, position);
    for (std::uint64_t k = 0; k < n; ++k) ordered[part_end[part_of[k]]++] = picked[k];
  }

  // Adds the samples ordered[begin, end) of tile t, all of `group`, to it.
  void add_part(std::size_t t, Group& group, std::uint32_t begin, std::uint32_t end) {
    const ProfileColumns& c = pass.columns;
    const std::uint32_t base = pass.base;
    const std::uint32_t tile = c.physical_tile[t];
    const std::uint64_t first = c.tile_sample_offsets[t];
    const bool opened_here = group.opener >= first;
    if (opened_here && end - begin == 1) return;  // the lone opener needs no accumulator yet
    if (group.accumulator == kAbsent) {
      const std::uint64_t o = group.opener;
      const std::uint64_t opener_offset = sample_offset(c, o, base);
      Accumulator& acc = finder.open_accumulator(pass, group, opener_offset);
      // An opener of an earlier tile goes first, as it came first.
      if (!opened_here) add_sample(acc, duration(c, o), group.tile, c.phase[o], c.epoch[o], opener_offset);
    }
    Accumulator& acc = finder.accumulator(pass, group);
    const std::uint32_t* const start = c.start_cycle.data() + first;
    const std::uint32_t* const stop = c.end_cycle.data() + first;
    const std::uint32_t* const phase = c.phase.data() + first;
    const std::uint32_t* const epoch = c.epoch.data() + first;
    const std::uint32_t* const samples = ordered.data() + begin;
    const std::uint32_t n = end - begin;
    if (durations.size() < n) durations.resize(n);
    runs.clear();
    phase_keys.clear();
    const std::uint64_t first_offset = static_cast<std::uint32_t>(start[samples[0]] - base);
    std::uint64_t work = 0;
    std::uint32_t maximum = 0;
    std::uint64_t highest_end = 0;
    std::uint64_t run_start = first_offset;
    std::uint64_t run_end = first_offset;
    std::uint64_t previous_offset = first_offset;
    std::uint64_t previous_phase = (std::uint64_t{epoch[samples[0]]} << 32) | phase[samples[0]];
    phase_keys.push_back(previous_phase);
    bool ascending = true;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t i = samples[k];
      const std::uint64_t offset = static_cast<std::uint32_t>(start[i] - base);
      const std::uint32_t length = stop[i] - start[i];
      const std::uint64_t until = offset + length;
      durations[k] = length;
      work += length;
      maximum = std::max(maximum, length);
      highest_end = std::max(highest_end, until);
      ascending &= offset >= previous_offset;
      previous_offset = offset;
      const std::uint64_t phase_key = (std::uint64_t{epoch[i]} << 32) | phase[i];
      ascending &= phase_key >= previous_phase;
      if (phase_key != previous_phase) phase_keys.push_back(phase_key);
      previous_phase = phase_key;
      // A run is stored with a 32-bit length: one that would grow longer is
      // closed, and the sample starts the next (the two overlap, which the
      // union allows).
      if (offset > run_end || std::max(run_end, until) - run_start > 0xffff'ffffu) {
        runs.push_back((run_start << 32) | (run_end - run_start));
        run_start = offset;
        run_end = until;
      } else {
        run_end = std::max(run_end, until);
      }
    }
    if (!ascending) {
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = samples[k];
        add_sample(acc, stop[i] - start[i], tile, phase[i], epoch[i], static_cast<std::uint32_t>(start[i] - base));
      }
      return;
    }
    runs.push_back((run_start << 32) | (run_end - run_start));
    add_tile_part(acc, {tile, durations.data(), n, runs.data(), runs.size(), phase_keys.data(), phase_keys.size(),
                        work, maximum, first_offset, highest_end});
  }

  void walk() {
    const ProfileColumns& c = pass.columns;
    std::uint64_t span = 0;
    std::uint64_t matched = 0;
    for (std::size_t t = 0; t < korvel_package::tile_count(c); ++t) {
      const std::uint64_t n = pick(t, span);
      if (n == 0) continue;
      matched += n;
      order_by_part(n);
      std::uint32_t begin = 0;
      for (std::size_t part = 0; part < part_group.size(); ++part) {
        add_part(t, pass.groups[part_group[part]], begin, part_end[part]);
        begin = part_end[part];
      }
    }
    pass.span = span;
    pass.matched = matched;
  }
};

// The figures of a group that holds only its opener, as summarize_group
// would give them.
GroupSummary one_sample_summary(const ProfileColumns& c, std::uint64_t s, std::uint32_t base,
                                std::uint64_t clock_hz) {
  const std::uint32_t cycles = duration(c, s);
  const std::uint64_t offset = sample_offset(c, s, base);
  GroupSummary summary;
  summary.sample_count = 1;
  summary.tile_count = 1;
  summary.phase_count = 1;
  summary.phase_cycles = cycles;
  summary.phase_ms = cycles_to_ms(cycles, clock_hz);
  summary.work_cycles = cycles;
  summary.average_active_tiles = cycles == 0 ? 0.0 : 1.0;
  summary.mean_cycles = static_cast<double>(cycles);
  summary.p50_cycles = summary.p95_cycles = summary.maximum_cycles = cycles;
  summary.first_offset = offset;
  summary.last_offset = offset + cycles;
  return summary;
}

// The byte order of the four kind words, by kind value.
constexpr std::array<std::uint64_t, 4> kind_name_order() {
  std::array<std::uint64_t, 4> order{};
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = 0; b < 4; ++b) {
      if (korvel_package::kStepKindWords[b] < korvel_package::kStepKindWords[a]) ++order[a];
    }
  }
  return order;
}

// A group's place in the order: its sort figure, first offset and a name
// order in two numbers (see name_order), so ordering compares no text.
struct Ranked {
  std::uint64_t figure = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t name_high = 0;
  std::uint64_t name_low = 0;
  std::uint32_t group = 0;
};

// Orders the groups with compare_ranked, compare_groups' own order, and
// builds the summaries of those within the limit, with their names and
// dimensions. The summaries of groups with several samples are made (and
// their accumulators freed) first; one-sample groups keep nothing until
// they are listed.
std::vector<GroupSummary> ordered_groups(Pass& pass, const TextKey* text_key, TileWalk* tiles) {
  const ProfileColumns& c = pass.columns;
  const Query& q = pass.q;
  // Groups are either all streamed or all retained, so Group::accumulator
  // indexes this list either way.
  std::vector<GroupSummary> figures = std::move(pass.streamed);
  figures.reserve(figures.size() + pass.accumulators.size());
  for (Accumulator& acc : pass.accumulators) {
    figures.push_back(summarize_group({}, std::move(acc), pass.clock_hz));
    acc = Accumulator{};
  }
  std::vector<Accumulator>().swap(pass.accumulators);
  const auto summary_of = [&](const Group& group) {
    return group.accumulator == kAbsent ? one_sample_summary(c, group.opener, pass.base, pass.clock_hz)
                                        : figures[group.accumulator];
  };

  static constexpr std::array<std::uint64_t, 4> kKindOrder = kind_name_order();
  std::vector<Ranked> ranked;
  ranked.reserve(pass.groups.size());
  for (std::uint32_t i = 0; i < pass.groups.size(); ++i) {
    const Group& group = pass.groups[i];
    Ranked r;
    r.group = i;
    if (group.accumulator == kAbsent) {
      const GroupSummary s = one_sample_summary(c, group.opener, pass.base, pass.clock_hz);
      r.figure = sort_figure(q.sort_by, s);
      r.first_offset = s.first_offset;
    } else {
      const GroupSummary& s = figures[group.accumulator];
      r.figure = sort_figure(q.sort_by, s);
      r.first_offset = s.first_offset;
    }
    const std::uint64_t o = group.opener;
    switch (q.group_by) {
      case GroupBy::Kind: r.name_high = kKindOrder[kind_number(c.kind[o])]; break;
      case GroupBy::Phase:
        r.name_high = decimal_text_order(c.phase[o]);
        r.name_low = decimal_text_order(c.epoch[o]);
        break;
      case GroupBy::Tile: r.name_high = decimal_text_order(group.tile); break;
      default: r.name_high = text_key->names.order((*text_key)(c, o)); break;
    }
    ranked.push_back(r);
  }
  // Names are unique among groups, so the order is total.
  const SortBy sort_by = q.sort_by;
  const auto before = [sort_by](const Ranked& a, const Ranked& b) {
    return compare_ranked(sort_by, a.figure, a.first_offset, b.figure, b.first_offset, [&] {
             if (a.name_high != b.name_high) return a.name_high <=> b.name_high;
             return a.name_low <=> b.name_low;
           }) < 0;
  };
  std::size_t kept = ranked.size();
  if (q.limit && *q.limit < kept) {
    kept = static_cast<std::size_t>(*q.limit);
    if (kept > 0) {
      std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept - 1), ranked.end(), before);
    }
    ranked.resize(kept);
  }
  std::sort(ranked.begin(), ranked.end(), before);

  const std::string_view metadata_key = q.metadata_key ? std::string_view(*q.metadata_key) : std::string_view();
  std::vector<GroupSummary> groups;
  groups.reserve(kept);
  for (const Ranked& entry : ranked) {
    const Group& group = pass.groups[entry.group];
    const std::uint64_t o = group.opener;
    GroupIdentity identity{group.tile, c.phase[o], c.epoch[o], c.kind[o], {}};
    if (text_key != nullptr) identity.text = text_key->names.text(c, (*text_key)(c, o));
    GroupKey key = make_group_key(q.group_by, metadata_key, identity);
    GroupSummary s = summary_of(group);
    if (tiles != nullptr && tiles->percentiles_later && group.accumulator != kAbsent) tiles->percentiles(group, s);
    s.name = std::move(key.name);
    s.dimensions = std::move(key.dimensions);
    groups.push_back(std::move(s));
  }
  return groups;
}

}  // namespace

QueryReport query(const korvel_package::ProfileReport& report, const Query& q) {
  return query(korvel_package::to_columns(report), q);
}

QueryReport query(const ProfileColumns& columns, const Query& q) {
  std::uint64_t group_count = 0;
  return query(columns, q, group_count);
}

QueryReport query(const ProfileColumns& columns, const Query& q, std::uint64_t& group_count) {
  QueryReport result;
  result.clock_hz = columns.clock_hz;
  result.tile_count = korvel_package::tile_count(columns);
  result.sample_count = korvel_package::sample_count(columns);
  result.at_offset = q.at_offset;
  result.from_offset = q.from_offset;
  result.to_offset = q.to_offset;

  Filter filter = Filter::of(columns, q);
  Pass pass{columns, q, cycle_origin(columns), columns.clock_hz, {}, {}, {}, make_listing(q.sample_limit)};
  TextKey text_key;
  std::optional<TileWalk> tile_walk;
  const bool by_text = q.group_by == GroupBy::Kernel || q.group_by == GroupBy::Operation || q.group_by == GroupBy::Metadata;
  switch (q.group_by) {
    case GroupBy::Kind: {
      KindFinder finder;
      PartsWalk<KindFinder>(pass, filter, finder).walk();
      break;
    }
    case GroupBy::Tile:
      if (tile_numbers_unique(columns)) {
        // Kept groups are at most the limit, all groups at most the tiles.
        const bool later = q.limit && *q.limit < korvel_package::tile_count(columns) &&
                           q.sort_by != SortBy::P50Cycles && q.sort_by != SortBy::P95Cycles;
        tile_walk.emplace(pass, filter, later);
        tile_walk->walk();
        break;
      }
      [[fallthrough]];
    case GroupBy::Phase: {
      NumberFinder finder;
      finder.group_by = q.group_by;
      walk(pass, filter, finder);
      break;
    }
    default: {
      TextFinder finder;
      finder.key = text_key = TextKey::of(columns, q);
      finder.group_of.assign(std::size_t{text_key.names.virtual_name} + 1, kAbsent);
      PartsWalk<TextFinder>(pass, filter, finder).walk();
      break;
    }
  }
  result.matched_sample_count = pass.matched;
  result.profile_span_cycles = pass.span;
  result.profile_span_ms = cycles_to_ms(pass.span, columns.clock_hz);

  group_count = pass.groups.size();
  result.groups = ordered_groups(pass, by_text ? &text_key : nullptr, tile_walk ? &*tile_walk : nullptr);
  result.samples = listed_samples(columns, std::move(pass.listing));
  return result;
}

}  // namespace korvel_profile
