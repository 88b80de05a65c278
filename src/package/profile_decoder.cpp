// Decoding profile values into records, one tile at a time.
#include "package/internal/profile_decoder.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <simdjson.h>

#include "korvel/package/words.h"
#include "package/internal/json_scanner.h"
#include "package/internal/profile_members.h"

namespace korvel_package::internal {
namespace {

// The shortest sample a tile can hold, {"start_cycle":0,"end_cycle":0,"step":{"kind":"idle"}}:
// a count hint is never trusted for more samples than the bytes can carry.
constexpr std::size_t kSmallestSampleBytes = 54;

// `"send" or "receive"`.
std::string either_activity_kind() {
  std::string text = "\"";
  text += kExchangeActivityKindWords[0];
  text += "\" or \"";
  text += kExchangeActivityKindWords[1];
  text += '"';
  return text;
}

Status decode_metadata(StrictReader& json, od::value& value, ProfileMetadata& entry) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  return json.read_members(object, kMetadataMembers, bit(0) | bit(1), [&](std::size_t member, od::value& field) {
    return json.read_string(field, member == 0 ? entry.name : entry.value);
  });
}

Status decode_activity(StrictReader& json, od::value& value, ProfileExchangeActivity& activity) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  return json.read_members(object, kActivityMembers, bit(0) | bit(1) | bit(2), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0: {
        std::string_view word;
        if (Status read = json.read_text(field, word); !read.ok()) return read;
        const auto kind = parse_exchange_activity_kind(word);
        if (!kind) {
          return json.fail_type(either_activity_kind(), StrictReader::token_of(field));
        }
        activity.kind = *kind;
        return Status::success();
      }
      case 1:
        return json.read_u32(field, activity.start_cycle);
      default:
        return json.read_u32(field, activity.end_cycle);
    }
  });
}

// Short lists go through a reused scratch vector so that the owned list gets
// one allocation of exactly the right size.
template <typename T, typename DecodeOne>
Status decode_short_list(StrictReader& json, od::value& value, std::vector<T>& scratch, std::vector<T>& out,
                         DecodeOne decode_one) {
  scratch.clear();
  Status read = json.read_elements(value, [&](od::value& element) {
    scratch.emplace_back();
    return decode_one(json, element, scratch.back());
  });
  if (!read.ok()) return read;
  out.reserve(scratch.size());
  out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
  return read;
}

Status decode_step(TileDecoder& decoder, od::value& value, ProfileStep& step) {
  StrictReader& json = decoder.json;
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  return json.read_members(object, kStepMembers, bit(0), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0: {
        std::string_view word;
        if (Status read = json.read_text(field, word); !read.ok()) return read;
        const auto kind = parse_step_kind(word);
        if (!kind) {
          return json.fail_type(one_of(kStepKindWords.data(), kStepKindWords.size()), StrictReader::token_of(field));
        }
        step.kind = *kind;
        return Status::success();
      }
      case 1:
        return json.read_u32(field, step.local_index);
      case 2:
        return json.read_u32(field, step.phase);
      case 3:
        return json.read_u32(field, step.epoch);
      case 4:
        return json.read_string(field, step.operation);
      case 5:
        return json.read_string(field, step.kernel);
      case 6:
        return decode_short_list(json, field, decoder.metadata_scratch, step.metadata, decode_metadata);
      case 7:
        return decode_short_list(json, field, decoder.activity_scratch, step.exchange_activities, decode_activity);
      default:
        return json.read_u32(field, step.exchange_event_cycles);
    }
  });
}

Status decode_sample(TileDecoder& decoder, od::value& value, CycleSample& sample) {
  StrictReader& json = decoder.json;
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  return json.read_members(object, kSampleMembers, bit(0) | bit(1) | bit(2), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0:
        return json.read_u32(field, sample.start_cycle);
      case 1:
        return json.read_u32(field, sample.end_cycle);
      default:
        return decode_step(decoder, field, sample.step);
    }
  });
}

}  // namespace

// Samples go straight into the tile's list, reserved from the scanner's count:
// a tile of millions of samples never has a second copy of them alive.
Status decode_tile(TileDecoder& decoder, od::value& value, TileProfile& tile, std::size_t expected_samples) {
  StrictReader& json = decoder.json;
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  return json.read_members(object, kTileMembers, bit(0) | bit(1), [&](std::size_t member, od::value& field) {
    if (member == 0) return json.read_u32(field, tile.physical_tile);
    tile.samples.clear();
    tile.samples.reserve(expected_samples);
    return json.read_elements(field, [&](od::value& element) {
      return decode_sample(decoder, element, tile.samples.emplace_back());
    });
  });
}

Status decode_tile_document(TileDecoder& decoder, const char* begin, std::size_t size, const InputPlace& place,
                            std::size_t index, TileProfile& tile) {
  StrictReader& json = decoder.json;
  json.path().clear();
  json.path().push_member("tiles");
  json.path().push_index(index);
  if (size > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return json.fail("the tile is " + std::to_string(size) +
                     " bytes; korvel reads a profile one tile at a time and one tile can be at most 4294967295 bytes");
  }
  const std::size_t hint = std::min(count_nested_objects({begin, size}), size / kSmallestSampleBytes);
  // Most tiles are plain: read them directly, and strictly only when that gives up.
  if (decode_plain_tile(begin, size, hint, tile, decoder.plain)) return Status::success();
  tile = {};
  PaddedBuffer& copy = decoder.strict_copy;
  if (!copy_to_buffer({begin, size}, copy)) throw std::bad_alloc();
  json.set_input({copy.data(), size, place.offset_of(begin)});
  od::document doc;
  if (Status started = json.iterate(decoder.parser, copy.data(), size, copy.capacity(), doc); !started.ok()) {
    return started;
  }
  od::value root;
  if (auto error = doc.get_value().get(root)) return json.fail_json(error);
  return decode_tile(decoder, root, tile, hint);
}

}  // namespace korvel_package::internal
