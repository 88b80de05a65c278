// package/internal/column_builder.h
//
// Internal to korvel (target korvel_internal, not installed). Building a
// ProfileColumns: readers fill one ColumnBuilder per piece of the input (a
// tile, a window, a thread's share), each with its own dictionary of texts in
// first-use order, and join_columns puts the pieces together in file order
// with one dictionary in byte order. Nothing here allocates per sample beyond
// the columns' own growth.
#ifndef KORVEL_PACKAGE_INTERNAL_COLUMN_BUILDER_H_
#define KORVEL_PACKAGE_INTERNAL_COLUMN_BUILDER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "profile/internal/flat_hash.h"

namespace korvel_package::internal {

// Distinct texts in the order they were first seen, with ids from 0.
struct TextInterner {
  std::vector<std::uint64_t> offsets{0};  // text i is bytes[offsets[i], offsets[i + 1])
  std::string bytes;
  korvel_profile::internal::HashIndex index;

  std::size_t size() const noexcept { return offsets.size() - 1; }
  std::string_view at(TextId id) const noexcept {
    return {bytes.data() + offsets[id], static_cast<std::size_t>(offsets[id + 1] - offsets[id])};
  }
  // The id of `text`, added if new.
  TextId intern(std::string_view text);
};

// One piece of a profile as growing columns; ids are the piece's own.
// Offsets within the piece start at 0.
struct ColumnBuilder {
  TextInterner texts;

  std::vector<std::uint32_t> physical_tile;
  std::vector<std::uint64_t> tile_sample_offsets{0};

  std::vector<std::uint32_t> start_cycle;
  std::vector<std::uint32_t> end_cycle;
  std::vector<std::uint32_t> local_index;
  std::vector<std::uint32_t> phase;
  std::vector<std::uint32_t> epoch;
  std::vector<std::uint32_t> exchange_event_cycles;
  std::vector<ProfileStepKind> kind;
  std::vector<TextId> kernel;
  std::vector<TextId> operation;
  std::vector<std::uint64_t> metadata_offsets{0};
  std::vector<std::uint64_t> activity_offsets{0};

  std::vector<MetadataIds> metadata;

  std::vector<ProfileExchangeActivityKind> activity_kind;
  std::vector<std::uint32_t> activity_start_cycle;
  std::vector<std::uint32_t> activity_end_cycle;

  std::size_t samples() const noexcept { return start_cycle.size(); }

  // Opens a tile; its samples are those added until the next begin_tile or
  // end_tile.
  void begin_tile(std::uint32_t physical) { physical_tile.push_back(physical); }
  void end_tile() { tile_sample_offsets.push_back(start_cycle.size()); }

  // Adds one sample of the open tile; its metadata and activities are those
  // added (add_metadata, add_activity) before the next sample is added.
  void add_sample(std::uint32_t start, std::uint32_t end, std::uint32_t local, std::uint32_t phase_number,
                  std::uint32_t epoch_number, std::uint32_t event_cycles, ProfileStepKind step_kind,
                  TextId kernel_id, TextId operation_id) {
    start_cycle.push_back(start);
    end_cycle.push_back(end);
    local_index.push_back(local);
    phase.push_back(phase_number);
    epoch.push_back(epoch_number);
    exchange_event_cycles.push_back(event_cycles);
    kind.push_back(step_kind);
    kernel.push_back(kernel_id);
    operation.push_back(operation_id);
  }
  // Closes the last sample added: its metadata and activities end here.
  void end_sample() {
    metadata_offsets.push_back(metadata.size());
    activity_offsets.push_back(activity_kind.size());
  }
  void add_metadata(TextId name, TextId value) { metadata.push_back({name, value}); }
  void add_activity(ProfileExchangeActivityKind activity, std::uint32_t start, std::uint32_t end) {
    activity_kind.push_back(activity);
    activity_start_cycle.push_back(start);
    activity_end_cycle.push_back(end);
  }

  // Appends a whole record; interns its texts.
  void add_record(const CycleSample& sample);
};

// The pieces, in file order, as one profile. Each piece's columns are freed
// as soon as they are copied, so the peak is about one piece above the
// result. Throws std::length_error past the limits of ProfileColumns.
ProfileColumns join_columns(std::uint64_t clock_hz, std::span<ColumnBuilder> pieces);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_COLUMN_BUILDER_H_
