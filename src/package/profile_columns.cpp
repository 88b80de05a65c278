#include "korvel/package/profile_columns.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "package/internal/column_builder.h"

namespace korvel_package {
namespace internal {

TextId TextInterner::intern(std::string_view text) {
  const std::uint64_t hash = korvel_profile::internal::hash_text(text);
  const std::uint32_t found = index.find_if(hash, [&](std::uint32_t id) { return at(id) == text; });
  if (found != korvel_profile::internal::HashIndex::kAbsent) return found;
  const std::size_t id = size();
  if (id >= UINT32_MAX) throw std::length_error("more than 4294967295 distinct texts in one profile");
  bytes.append(text);
  offsets.push_back(bytes.size());
  index.insert({}, hash, static_cast<std::uint32_t>(id));
  return static_cast<TextId>(id);
}

void ColumnBuilder::add_record(const CycleSample& sample) {
  const ProfileStep& step = sample.step;
  add_sample(sample.start_cycle, sample.end_cycle, step.local_index, step.phase, step.epoch,
             step.exchange_event_cycles, step.kind, texts.intern(step.kernel), texts.intern(step.operation));
  for (const ProfileMetadata& entry : step.metadata) add_metadata(texts.intern(entry.name), texts.intern(entry.value));
  for (const ProfileExchangeActivity& activity : step.exchange_activities) {
    add_activity(activity.kind, activity.start_cycle, activity.end_cycle);
  }
  end_sample();
}

namespace {

// The memory behind a joined profile's spans.
struct OwnedColumns {
  std::vector<std::uint64_t> text_offsets;
  std::vector<char> text_bytes;
  std::vector<std::uint32_t> physical_tile;
  std::vector<std::uint64_t> tile_sample_offsets;
  std::vector<std::uint32_t> start_cycle, end_cycle, local_index, phase, epoch, exchange_event_cycles;
  std::vector<ProfileStepKind> kind;
  std::vector<TextId> kernel, operation;
  std::vector<std::uint32_t> metadata_offsets, activity_offsets;
  std::vector<MetadataIds> metadata;
  std::vector<ProfileExchangeActivityKind> activity_kind;
  std::vector<std::uint32_t> activity_start_cycle, activity_end_cycle;
};

template <typename T>
void append_and_free(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
  std::vector<T>().swap(from);
}

template <typename T>
void append_mapped_and_free(std::vector<TextId>& to, std::vector<T>& from, const std::vector<TextId>& final_id) {
  const std::size_t base = to.size();
  to.resize(base + from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[base + i] = final_id[from[i]];
  std::vector<T>().swap(from);
}

void check_limit(std::uint64_t count, const char* what) {
  if (count > UINT32_MAX) throw std::length_error(std::string("more than 4294967295 ") + what + " in one profile");
}

}  // namespace

ProfileColumns join_columns(std::uint64_t clock_hz, std::span<ColumnBuilder> pieces) {
  // One dictionary of every piece's texts, the empty text first, then sorted
  // by bytes so that ids order as their texts do.
  TextInterner all;
  all.intern({});
  std::vector<std::vector<TextId>> piece_ids(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const TextInterner& texts = pieces[p].texts;
    piece_ids[p].resize(texts.size());
    for (std::size_t id = 0; id < texts.size(); ++id) piece_ids[p][id] = all.intern(texts.at(static_cast<TextId>(id)));
  }
  std::vector<TextId> order(all.size());
  std::iota(order.begin(), order.end(), TextId{0});
  // Distinct texts, so the order is total; unsigned bytes, as string_view's
  // char_traits<char> compares them.
  std::sort(order.begin(), order.end(), [&](TextId a, TextId b) { return all.at(a) < all.at(b); });
  std::vector<TextId> sorted_id(all.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank) sorted_id[order[rank]] = static_cast<TextId>(rank);

  auto owned = std::make_shared<OwnedColumns>();
  OwnedColumns& o = *owned;
  o.text_offsets.reserve(all.size() + 1);
  o.text_offsets.push_back(0);
  o.text_bytes.reserve(all.bytes.size());
  for (const TextId id : order) {
    const std::string_view t = all.at(id);
    o.text_bytes.insert(o.text_bytes.end(), t.begin(), t.end());
    o.text_offsets.push_back(o.text_bytes.size());
  }
  all = TextInterner{};

  std::uint64_t tiles = 0, samples = 0, entries = 0, activities = 0;
  for (const ColumnBuilder& piece : pieces) {
    tiles += piece.physical_tile.size();
    samples += piece.samples();
    entries += piece.metadata.size();
    activities += piece.activity_kind.size();
  }
  check_limit(entries, "metadata entries");
  check_limit(activities, "exchange activities");
  o.physical_tile.reserve(tiles);
  o.tile_sample_offsets.reserve(tiles + 1);
  o.tile_sample_offsets.push_back(0);
  for (auto* column : {&o.start_cycle, &o.end_cycle, &o.local_index, &o.phase, &o.epoch, &o.exchange_event_cycles}) {
    column->reserve(samples);
  }
  o.kind.reserve(samples);
  o.kernel.reserve(samples);
  o.operation.reserve(samples);
  o.metadata_offsets.reserve(samples + 1);
  o.metadata_offsets.push_back(0);
  o.activity_offsets.reserve(samples + 1);
  o.activity_offsets.push_back(0);
  o.metadata.reserve(entries);
  o.activity_kind.reserve(activities);
  o.activity_start_cycle.reserve(activities);
  o.activity_end_cycle.reserve(activities);

  for (std::size_t p = 0; p < pieces.size(); ++p) {
    ColumnBuilder& piece = pieces[p];
    std::vector<TextId> final_id(piece_ids[p].size());
    for (std::size_t id = 0; id < final_id.size(); ++id) final_id[id] = sorted_id[piece_ids[p][id]];
    std::vector<TextId>().swap(piece_ids[p]);

    const std::uint64_t sample_base = o.start_cycle.size();
    for (std::size_t t = 1; t < piece.tile_sample_offsets.size(); ++t) {
      o.tile_sample_offsets.push_back(sample_base + piece.tile_sample_offsets[t]);
    }
    append_and_free(o.physical_tile, piece.physical_tile);
    const std::uint64_t entry_base = o.metadata.size();
    for (std::size_t s = 1; s < piece.metadata_offsets.size(); ++s) {
      o.metadata_offsets.push_back(static_cast<std::uint32_t>(entry_base + piece.metadata_offsets[s]));
    }
    const std::uint64_t activity_base = o.activity_kind.size();
    for (std::size_t s = 1; s < piece.activity_offsets.size(); ++s) {
      o.activity_offsets.push_back(static_cast<std::uint32_t>(activity_base + piece.activity_offsets[s]));
    }
    append_and_free(o.start_cycle, piece.start_cycle);
    append_and_free(o.end_cycle, piece.end_cycle);
    append_and_free(o.local_index, piece.local_index);
    append_and_free(o.phase, piece.phase);
    append_and_free(o.epoch, piece.epoch);
    append_and_free(o.exchange_event_cycles, piece.exchange_event_cycles);
    append_and_free(o.kind, piece.kind);
    append_mapped_and_free(o.kernel, piece.kernel, final_id);
    append_mapped_and_free(o.operation, piece.operation, final_id);
    for (const MetadataIds& entry : piece.metadata) o.metadata.push_back({final_id[entry.name], final_id[entry.value]});
    std::vector<MetadataIds>().swap(piece.metadata);
    append_and_free(o.activity_kind, piece.activity_kind);
    append_and_free(o.activity_start_cycle, piece.activity_start_cycle);
    append_and_free(o.activity_end_cycle, piece.activity_end_cycle);
    piece = ColumnBuilder{};
  }

  ProfileColumns columns;
  columns.clock_hz = clock_hz;
  columns.text_offsets = o.text_offsets;
  columns.text_bytes = o.text_bytes;
  columns.physical_tile = o.physical_tile;
  columns.tile_sample_offsets = o.tile_sample_offsets;
  columns.start_cycle = o.start_cycle;
  columns.end_cycle = o.end_cycle;
  columns.local_index = o.local_index;
  columns.phase = o.phase;
  columns.epoch = o.epoch;
  columns.exchange_event_cycles = o.exchange_event_cycles;
  columns.kind = o.kind;
  columns.kernel = o.kernel;
  columns.operation = o.operation;
  columns.metadata_offsets = o.metadata_offsets;
  columns.activity_offsets = o.activity_offsets;
  columns.metadata = o.metadata;
  columns.activity_kind = o.activity_kind;
  columns.activity_start_cycle = o.activity_start_cycle;
  columns.activity_end_cycle = o.activity_end_cycle;
  columns.storage = std::move(owned);
  return columns;
}

}  // namespace internal

bool find_text(const ProfileColumns& columns, std::string_view wanted, TextId& id) noexcept {
  std::size_t low = 0;
  std::size_t high = text_count(columns);
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view candidate = text(columns, static_cast<TextId>(middle));
    if (candidate == wanted) {
      id = static_cast<TextId>(middle);
      return true;
    }
    if (candidate < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

ProfileColumns to_columns(const ProfileReport& report) {
  internal::ColumnBuilder builder;
  for (const TileProfile& tile : report.tiles) {
    builder.begin_tile(tile.physical_tile);
    for (const CycleSample& sample : tile.samples) builder.add_record(sample);
    builder.end_tile();
  }
  return internal::join_columns(report.clock_hz, std::span(&builder, 1));
}

ProfileReport to_records(const ProfileColumns& columns) {
  ProfileReport report;
  report.clock_hz = columns.clock_hz;
  report.tiles.resize(tile_count(columns));
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    TileProfile& tile = report.tiles[t];
    tile.physical_tile = columns.physical_tile[t];
    const SampleRange range = tile_samples(columns, t);
    tile.samples.resize(range.last - range.first);
    for (std::uint64_t s = range.first; s < range.last; ++s) {
      CycleSample& sample = tile.samples[s - range.first];
      sample.start_cycle = columns.start_cycle[s];
      sample.end_cycle = columns.end_cycle[s];
      ProfileStep& step = sample.step;
      step.local_index = columns.local_index[s];
      step.phase = columns.phase[s];
      step.epoch = columns.epoch[s];
      step.operation = text(columns, columns.operation[s]);
      step.kind = columns.kind[s];
      step.kernel = text(columns, columns.kernel[s]);
      step.exchange_event_cycles = columns.exchange_event_cycles[s];
      step.metadata.reserve(columns.metadata_offsets[s + 1] - columns.metadata_offsets[s]);
      for (std::uint32_t m = columns.metadata_offsets[s]; m < columns.metadata_offsets[s + 1]; ++m) {
        step.metadata.push_back(
            {std::string(text(columns, columns.metadata[m].name)), std::string(text(columns, columns.metadata[m].value))});
      }
      step.exchange_activities.reserve(columns.activity_offsets[s + 1] - columns.activity_offsets[s]);
      for (std::uint32_t a = columns.activity_offsets[s]; a < columns.activity_offsets[s + 1]; ++a) {
        step.exchange_activities.push_back(
            {columns.activity_kind[a], columns.activity_start_cycle[a], columns.activity_end_cycle[a]});
      }
    }
  }
  return report;
}

namespace {

template <typename T>
bool same(std::span<const T> a, std::span<const T> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Offset columns of the empty profile may be empty or {0}.
template <typename T>
bool same_offsets(std::span<const T> a, std::span<const T> b) {
  const auto trivial = [](std::span<const T> s) { return s.empty() || (s.size() == 1 && s[0] == 0); };
  if (trivial(a) && trivial(b)) return true;
  return same(a, b);
}

}  // namespace

bool same_profile(const ProfileColumns& a, const ProfileColumns& b) noexcept {
  if (a.clock_hz != b.clock_hz) return false;
  if (text_count(a) != text_count(b)) return false;
  for (std::size_t id = 0; id < text_count(a); ++id) {
    if (text(a, static_cast<TextId>(id)) != text(b, static_cast<TextId>(id))) return false;
  }
  return same(a.physical_tile, b.physical_tile) && same_offsets(a.tile_sample_offsets, b.tile_sample_offsets) &&
         same(a.start_cycle, b.start_cycle) && same(a.end_cycle, b.end_cycle) && same(a.local_index, b.local_index) &&
         same(a.phase, b.phase) && same(a.epoch, b.epoch) && same(a.exchange_event_cycles, b.exchange_event_cycles) &&
         same(a.kind, b.kind) && same(a.kernel, b.kernel) && same(a.operation, b.operation) &&
         same_offsets(a.metadata_offsets, b.metadata_offsets) && same_offsets(a.activity_offsets, b.activity_offsets) &&
         same(a.metadata, b.metadata) && same(a.activity_kind, b.activity_kind) &&
         same(a.activity_start_cycle, b.activity_start_cycle) && same(a.activity_end_cycle, b.activity_end_cycle);
}

}  // namespace korvel_package
