// Checks of a ProfileColumns as the readers must produce it, shared by the
// reader tests and the reader fuzz targets.
#ifndef KORVEL_TESTS_SUPPORT_COLUMN_CHECKS_H_
#define KORVEL_TESTS_SUPPORT_COLUMN_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"

namespace korvel_test {

// What is wrong with the shape of `c`, or "": every offset column starts at 0,
// rises and ends at its column's length; every id names a text; the
// dictionary starts with "", is strictly ascending by bytes (so ids compare as
// their texts) and, with `only_used_texts`, holds only texts some sample uses,
// which makes it the same for one profile however it was read (a packed file
// written elsewhere may hold more).
inline std::string columns_violation(const korvel_package::ProfileColumns& c, bool only_used_texts = true) {
  using korvel_package::TextId;
  const std::size_t texts = korvel_package::text_count(c);
  if (c.text_offsets.empty() || c.text_offsets[0] != 0 || c.text_offsets.back() != c.text_bytes.size()) {
    return "text offsets do not span the text bytes";
  }
  if (texts == 0 || !korvel_package::text(c, 0).empty()) return "text 0 is not the empty text";
  for (std::size_t id = 0; id < texts; ++id) {
    if (c.text_offsets[id + 1] < c.text_offsets[id]) return "text offsets fall at " + std::to_string(id);
    if (id > 0 && !(korvel_package::text(c, static_cast<TextId>(id - 1)) < korvel_package::text(c, static_cast<TextId>(id)))) {
      return "the dictionary is not strictly ascending at " + std::to_string(id);
    }
  }
  const std::size_t tiles = c.physical_tile.size();
  const std::size_t samples = c.start_cycle.size();
  if (c.tile_sample_offsets.size() != tiles + 1 || c.tile_sample_offsets[0] != 0 ||
      c.tile_sample_offsets[tiles] != samples) {
    return "tile offsets do not span the samples";
  }
  for (std::size_t t = 0; t < tiles; ++t) {
    if (c.tile_sample_offsets[t + 1] < c.tile_sample_offsets[t]) return "tile offsets fall at " + std::to_string(t);
  }
  for (const std::size_t size : {c.end_cycle.size(), c.local_index.size(), c.phase.size(), c.epoch.size(),
                                 c.exchange_event_cycles.size(), c.kind.size(), c.kernel.size(), c.operation.size()}) {
    if (size != samples) return "a sample column has another length";
  }
  if (c.metadata_offsets.size() != samples + 1 || c.metadata_offsets[0] != 0 ||
      c.metadata_offsets[samples] != c.metadata.size()) {
    return "metadata offsets do not span the metadata";
  }
  if (c.activity_offsets.size() != samples + 1 || c.activity_offsets[0] != 0 ||
      c.activity_offsets[samples] != c.activity_kind.size() || c.activity_start_cycle.size() != c.activity_kind.size() ||
      c.activity_end_cycle.size() != c.activity_kind.size()) {
    return "activity offsets do not span the activities";
  }
  std::vector<bool> used(texts, false);
  used[0] = true;
  const auto use = [&](TextId id) {
    if (id >= texts) return false;
    used[id] = true;
    return true;
  };
  for (std::size_t s = 0; s < samples; ++s) {
    if (c.metadata_offsets[s + 1] < c.metadata_offsets[s]) return "metadata offsets fall at " + std::to_string(s);
    if (c.activity_offsets[s + 1] < c.activity_offsets[s]) return "activity offsets fall at " + std::to_string(s);
    if (static_cast<unsigned>(c.kind[s]) > 3) return "a step kind out of range at " + std::to_string(s);
    if (!use(c.kernel[s]) || !use(c.operation[s])) return "a sample's text id is out of range at " + std::to_string(s);
  }
  for (const korvel_package::MetadataIds& entry : c.metadata) {
    if (!use(entry.name) || !use(entry.value)) return "a metadata text id is out of range";
  }
  for (const auto kind : c.activity_kind) {
    if (static_cast<unsigned>(kind) > 1) return "an activity kind out of range";
  }
  for (std::size_t id = 0; id < texts && only_used_texts; ++id) {
    if (!used[id]) return "text " + std::to_string(id) + " is in the dictionary but no sample uses it";
  }
  return {};
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_COLUMN_CHECKS_H_
