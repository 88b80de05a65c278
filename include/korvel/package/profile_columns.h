// korvel/package/profile_columns.h
//
// korvel's own form of a profile: one column per field, texts interned once in
// a dictionary. It holds exactly what a ProfileReport holds and converts both
// ways (to_columns, to_records), but costs a few dozen bytes a sample instead
// of a record with heap texts, and a pass that reads two fields reads only
// those two columns.
//
// Layout. Every column is a contiguous array of fixed-size little-endian
// numbers (the layout of the packed profile file, which maps them as they lie):
//
//   dictionary   text_offsets[text_count + 1] (u64, text_offsets[0] == 0) and
//                text_bytes: text i is text_bytes[text_offsets[i],
//                text_offsets[i + 1]). The texts are distinct and in ascending
//                byte order, and text 0 is the empty text, so comparing two ids
//                compares their texts and id 0 means "no kernel".
//   tiles        physical_tile[tile_count] (u32) and
//                tile_sample_offsets[tile_count + 1] (u64, starts at 0): tile t
//                holds samples [tile_sample_offsets[t], tile_sample_offsets[t + 1]),
//                tiles in recorded order, each tile's samples in execution order.
//   samples      start_cycle, end_cycle, local_index, phase, epoch,
//                exchange_event_cycles (u32), kind (u8, ProfileStepKind),
//                kernel and operation (u32 TextId), each [sample_count];
//                metadata_offsets and activity_offsets [sample_count + 1] (u32,
//                start at 0): sample s has the metadata entries
//                [metadata_offsets[s], metadata_offsets[s + 1]) and the exchange
//                activities [activity_offsets[s], activity_offsets[s + 1]).
//   metadata     metadata[metadata_count]: (name, value) TextId pairs, each
//                sample's entries in recorded order.
//   activities   activity_kind (u8, ProfileExchangeActivityKind),
//                activity_start_cycle and activity_end_cycle (u32), each
//                [activity_count].
//
// A profile therefore holds at most 2^32 - 1 distinct texts, metadata entries
// and exchange activities; readers refuse a larger one with a message.
//
// The columns are read-only views of memory that `storage` keeps alive: owned
// arrays, or a mapped packed file. Copying a ProfileColumns is cheap and shares
// that memory; nothing ever writes through the views.
//
// Example (a test compiles and runs it):
//
//   korvel_package::ProfileColumns columns = korvel_package::to_columns(report);
//   for (std::size_t t = 0; t < columns.physical_tile.size(); ++t)
//     for (std::uint64_t s = columns.tile_sample_offsets[t]; s < columns.tile_sample_offsets[t + 1]; ++s)
//       use(columns.physical_tile[t], korvel_package::text(columns, columns.kernel[s]));
#ifndef KORVEL_PACKAGE_PROFILE_COLUMNS_H_
#define KORVEL_PACKAGE_PROFILE_COLUMNS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "korvel/package/profile_report.h"

namespace korvel_package {

// The index of a text in a profile's dictionary.
using TextId = std::uint32_t;

// The id of the empty text in every dictionary.
inline constexpr TextId kEmptyText = 0;

// One metadata entry as dictionary ids.
struct MetadataIds {
  TextId name = kEmptyText;
  TextId value = kEmptyText;

  friend bool operator==(const MetadataIds&, const MetadataIds&) = default;
};
static_assert(sizeof(MetadataIds) == 8);

// A profile as columns; see the layout above. A default value is the empty
// profile of no tiles (its offset columns are empty, not {0}; the functions
// below treat both alike).
struct ProfileColumns {
  std::uint64_t clock_hz = 0;

  std::span<const std::uint64_t> text_offsets;
  std::span<const char> text_bytes;

  std::span<const std::uint32_t> physical_tile;
  std::span<const std::uint64_t> tile_sample_offsets;

  std::span<const std::uint32_t> start_cycle;
  std::span<const std::uint32_t> end_cycle;
  std::span<const std::uint32_t> local_index;
  std::span<const std::uint32_t> phase;
  std::span<const std::uint32_t> epoch;
  std::span<const std::uint32_t> exchange_event_cycles;
  std::span<const ProfileStepKind> kind;
  std::span<const TextId> kernel;
  std::span<const TextId> operation;
  std::span<const std::uint32_t> metadata_offsets;
  std::span<const std::uint32_t> activity_offsets;

  std::span<const MetadataIds> metadata;

  std::span<const ProfileExchangeActivityKind> activity_kind;
  std::span<const std::uint32_t> activity_start_cycle;
  std::span<const std::uint32_t> activity_end_cycle;

  // Keeps the memory behind every span alive; shared by copies.
  std::shared_ptr<const void> storage;
};

// Counts; 0 for the empty profile.
inline std::size_t tile_count(const ProfileColumns& columns) noexcept { return columns.physical_tile.size(); }
inline std::size_t sample_count(const ProfileColumns& columns) noexcept { return columns.start_cycle.size(); }
inline std::size_t text_count(const ProfileColumns& columns) noexcept {
  return columns.text_offsets.empty() ? 0 : columns.text_offsets.size() - 1;
}

// Text `id` of the dictionary. `id` must be below text_count.
inline std::string_view text(const ProfileColumns& columns, TextId id) noexcept {
  const std::uint64_t begin = columns.text_offsets[id];
  return {columns.text_bytes.data() + begin, static_cast<std::size_t>(columns.text_offsets[id + 1] - begin)};
}

// The samples of tile `t` as the index range [first, last).
struct SampleRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
inline SampleRange tile_samples(const ProfileColumns& columns, std::size_t t) noexcept {
  return {columns.tile_sample_offsets[t], columns.tile_sample_offsets[t + 1]};
}

// The id of `wanted` in the dictionary, by binary search; nothing when the
// profile never uses that text.
bool find_text(const ProfileColumns& columns, std::string_view wanted, TextId& id) noexcept;

// The columns of `report`: the same tiles, samples, texts and metadata in the
// same order. Past the limits above (which take well over 128 GiB of records)
// it throws std::length_error, as a container past its max_size does.
ProfileColumns to_columns(const ProfileReport& report);

// The records of `columns`: to_records(to_columns(r)) == r for every report.
ProfileReport to_records(const ProfileColumns& columns);

// Whether two profiles hold the same tiles, samples and texts (not whether
// they share memory).
bool same_profile(const ProfileColumns& a, const ProfileColumns& b) noexcept;

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_PROFILE_COLUMNS_H_
