/*
 * Builds the name and dimension map that identify which group a sample falls into, for grouping by
 * kind, phase, tile or metadata. group_key gathers the tile, the step's phase, epoch and kind, and
 * the group text into an identity. make_group_key then names it through group_name and adds the
 * dimensions for that grouping. Phase and tile names are written into a caller-supplied buffer, so
 * the returned view points into that buffer.
 */
#include "korvel/profile/group_key.h"

#include <string>
#include <utility>

#include "korvel/profile/query_words.h"
#include "profile/internal/group_names.h"

namespace korvel_profile {
namespace internal {

std::string_view group_name(GroupBy group_by, const GroupIdentity& identity, GroupNameBuffer& buffer) noexcept {
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    // Write positions wrap modulo the buffer size, so every index falls within buffer.text.
    for (const char c : text) buffer.text[size++ % sizeof buffer.text] = c;
  };
  const auto put_number = [&](std::uint32_t value) {
    char digits[10];
    std::size_t count = 0;
    // The do-while emits a digit even for zero, so 0 prints as "0". Digits come out lowest first:
    // 407 gives '7', '0', '4', and the loop below writes them back as "407".
    do {
      digits[count++ % sizeof digits] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) buffer.text[size++ % sizeof buffer.text] = digits[--count % sizeof digits];
  };
  switch (group_by) {
    case GroupBy::Kind: return korvel_package::step_kind_word(identity.kind);
    case GroupBy::Phase:
      // Example: phase 3 in epoch 12 is named "phase 3/12".
      put("phase ");
      put_number(identity.phase);
      put("/");
      put_number(identity.epoch);
      return {buffer.text, size};
    case GroupBy::Tile:
      put("tile ");
      put_number(identity.tile);
      return {buffer.text, size};
    default: return identity.text;
  }
}

GroupKey make_group_key(GroupBy group_by, std::string_view metadata_key, const GroupIdentity& identity) {
  GroupNameBuffer buffer;
  GroupKey key;
  key.name = group_name(group_by, identity, buffer);
  switch (group_by) {
    case GroupBy::Phase:
      key.dimensions.emplace("phase", std::to_string(identity.phase));
      key.dimensions.emplace("epoch", std::to_string(identity.epoch));
      break;
    case GroupBy::Tile: key.dimensions.emplace("physicalTile", std::to_string(identity.tile)); break;
    case GroupBy::Metadata:
      key.dimensions.emplace("metadataKey", metadata_key);
      // For metadata grouping, the group's name doubles as the metadata value.
      key.dimensions.emplace("metadataValue", key.name);
      break;
    default: break;
  }
  return key;
}

}  // namespace internal

GroupKey group_key(const Query& q, std::uint32_t tile, const korvel_package::CycleSample& sample) {
  // When the query has no metadata key, an empty key is used.
  const std::string_view metadata_key = q.metadata_key ? std::string_view(*q.metadata_key) : "";
  const internal::GroupIdentity identity{tile, sample.step.phase, sample.step.epoch, sample.step.kind,
                                         internal::group_text(q.group_by, metadata_key, sample)};
  return internal::make_group_key(q.group_by, metadata_key, identity);
}

}  // namespace korvel_profile
