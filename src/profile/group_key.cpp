#include "korvel/profile/group_key.h"

#include <utility>

#include "korvel/profile/query_words.h"
#include "profile/internal/group_finders.h"

namespace korvel_profile {

GroupKey group_key(const Query& q, std::uint32_t tile, const korvel_package::CycleSample& sample) {
  const korvel_package::ProfileStep& step = sample.step;
  GroupKey key;
  switch (q.group_by) {
    case GroupBy::Kind:
      key.name = step_kind_word(kind_of(sample));
      break;
    case GroupBy::Kernel:
    case GroupBy::Operation:
      key.name = internal::group_text(q.group_by, {}, sample);
      break;
    case GroupBy::Phase: {
      std::string phase = std::to_string(step.phase);
      std::string epoch = std::to_string(step.epoch);
      key.name = "phase " + phase + "/" + epoch;
      key.dimensions.emplace("phase", std::move(phase));
      key.dimensions.emplace("epoch", std::move(epoch));
      break;
    }
    case GroupBy::Tile: {
      std::string number = std::to_string(tile);
      key.name = "tile " + number;
      key.dimensions.emplace("physicalTile", std::move(number));
      break;
    }
    case GroupBy::Metadata: {
      const std::string_view metadata_key = q.metadata_key ? std::string_view(*q.metadata_key) : "";
      key.name = metadata_value(step, metadata_key);
      key.dimensions.emplace("metadataKey", metadata_key);
      key.dimensions.emplace("metadataValue", key.name);
      break;
    }
  }
  return key;
}

}  // namespace korvel_profile
