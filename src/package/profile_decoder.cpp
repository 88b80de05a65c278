// Decoding profile values into columns, one tile at a time.
#include "package/internal/profile_decoder.h"

#include <algorithm>
#include <utility>

#include <simdjson.h>

#include "korvel/package/words.h"
#include "package/internal/json_scanner.h"
#include "package/internal/profile_members.h"

namespace korvel_package::internal {
namespace {

// `"send" or "receive"`.
std::string either_activity_kind() {
  // Builds the expected-value text from the first two activity-kind words, each in quotes.
  std::string text = "\"";
  text += kExchangeActivityKindWords[0];
  text += "\" or \"";
  text += kExchangeActivityKindWords[1];
  text += '"';
  return text;
}

// A text is interned only when it was read; on failure id keeps its value.
Status read_text_id(StrictReader& json, od::value& value, TextInterner& texts, TextId& id) {
  std::string_view text;
  Status read = json.read_text(value, text);
  if (read.ok()) id = texts.intern(text);
  return read;
}

// The name and value ids start as kEmptyText and are filled by member index. The entry is added
// only if every member was read without error.
Status decode_metadata(StrictReader& json, od::value& value, ColumnBuilder& out) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  TextId ids[2] = {kEmptyText, kEmptyText};
  Status read =
      json.read_members(object, kMetadataMembers, kRequiredMetadataMembers, [&](std::size_t member, od::value& field) {
        return read_text_id(json, field, out.texts, ids[member]);
      });
  if (read.ok()) {
    out.add_metadata(ids[static_cast<std::size_t>(MetadataMember::Name)],
                     ids[static_cast<std::size_t>(MetadataMember::Value)]);
  }
  return read;
}

// The activity is added only after all its members were read, so a bad kind or cycle adds nothing.
Status decode_activity(StrictReader& json, od::value& value, ColumnBuilder& out) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  ProfileExchangeActivity activity;
  Status read =
      json.read_members(object, kActivityMembers, kRequiredActivityMembers, [&](std::size_t member, od::value& field) {
        switch (static_cast<ActivityMember>(member)) {
          case ActivityMember::Kind: {
            std::string_view word;
            if (Status read_word = json.read_text(field, word); !read_word.ok()) return read_word;
            const auto kind = parse_exchange_activity_kind(word);
            if (!kind) {
              return json.fail_type(either_activity_kind(), StrictReader::token_of(field));
            }
            activity.kind = *kind;
            return Status::success();
          }
          case ActivityMember::StartCycle:
            return json.read_u32(field, activity.start_cycle);
          case ActivityMember::EndCycle:
            return json.read_u32(field, activity.end_cycle);
        }
        // Keeps every path of the lambda returning a Status.
        return Status::success();  // read_members gives only the members listed
      });
  if (read.ok()) out.add_activity(activity.kind, activity.start_cycle, activity.end_cycle);
  return read;
}

// The sample's fields are filled in, but metadata and activities go straight into out as they are
// read. So they precede the add_sample call in decode_sample, and a later failure leaves them in
// place until the caller rolls back.
Status decode_step(StrictReader& json, od::value& value, ColumnBuilder& out, SampleFields& sample) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  return json.read_members(object, kStepMembers, kRequiredStepMembers, [&](std::size_t member, od::value& field) {
    switch (static_cast<StepMember>(member)) {
      case StepMember::Kind: {
        std::string_view word;
        if (Status read = json.read_text(field, word); !read.ok()) return read;
        const auto kind = parse_step_kind(word);
        if (!kind) {
          return json.fail_type(one_of(kStepKindWords.data(), kStepKindWords.size()), StrictReader::token_of(field));
        }
        sample.kind = *kind;
        return Status::success();
      }
      case StepMember::LocalIndex:
        return json.read_u32(field, sample.local_index);
      case StepMember::Phase:
        return json.read_u32(field, sample.phase);
      case StepMember::Epoch:
        return json.read_u32(field, sample.epoch);
      case StepMember::Operation:
        return read_text_id(json, field, out.texts, sample.operation);
      case StepMember::Kernel:
        return read_text_id(json, field, out.texts, sample.kernel);
      case StepMember::Metadata:
        return json.read_elements(field, [&](od::value& element) { return decode_metadata(json, element, out); });
      case StepMember::ExchangeActivities:
        return json.read_elements(field, [&](od::value& element) { return decode_activity(json, element, out); });
      case StepMember::ExchangeEventCycles:
        return json.read_u32(field, sample.exchange_event_cycles);
    }
    return Status::success();  // read_members gives only the members listed
  });
}

// add_sample is called only on success. Entries already added for a failed sample stay until
// decode_tile_document rolls back to its mark.
Status decode_sample(StrictReader& json, od::value& value, ColumnBuilder& out) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  SampleFields sample;
  Status read =
      json.read_members(object, kSampleMembers, kRequiredSampleMembers, [&](std::size_t member, od::value& field) {
        switch (static_cast<SampleMember>(member)) {
          case SampleMember::StartCycle:
            return json.read_u32(field, sample.start_cycle);
          case SampleMember::EndCycle:
            return json.read_u32(field, sample.end_cycle);
          case SampleMember::Step:
            return decode_step(json, field, out, sample);
        }
        return Status::success();  // read_members gives only the members listed
      });
  if (read.ok()) out.add_sample(sample);
  return read;
}

}  // namespace

// end_tile is called only after every sample of the tile was read; physical_tile defaults to 0.
Status decode_tile(StrictReader& json, od::value& value, ColumnBuilder& out) {
  od::object object;
  if (Status opened = json.open_object(value, object); !opened.ok()) return opened;
  std::uint32_t physical = 0;
  Status read = json.read_members(object, kTileMembers, kRequiredTileMembers, [&](std::size_t member, od::value& field) {
    switch (static_cast<TileMember>(member)) {
      case TileMember::PhysicalTile:
        return json.read_u32(field, physical);
      case TileMember::Samples:
        return json.read_elements(field, [&](od::value& element) { return decode_sample(json, element, out); });
    }
    return Status::success();  // read_members gives only the members listed
  });
  if (read.ok()) out.end_tile(physical);
  return read;
}

// The error path is set to this tile's place first, so any failure names it. Tiles above
// simdjson's size limit are refused.
Status decode_tile_document(TileDecoder& decoder, const char* begin, std::size_t size, const InputPlace& place,
                            std::size_t index) {
  StrictReader& json = decoder.json;
  json.path().clear();
  json.path().push_member("tiles");
  json.path().push_index(index);
  if (size > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return json.fail("the tile is " + std::to_string(size) +
                     " bytes; korvel reads a profile one tile at a time and one tile can be at most 4294967295 bytes");
  }
  ColumnBuilder& out = decoder.columns;
  const ColumnBuilder::Mark mark = out.mark();
  // Most tiles are plain: read them directly, and strictly only when that gives up.
  if (decode_plain_tile(begin, size, out)) return Status::success();
  out.rollback(mark);
  PaddedBuffer& copy = decoder.strict_copy;
  if (!copy_to_buffer({begin, size}, copy)) throw std::bad_alloc();
  json.set_input({copy.data(), size, place.offset_of(begin)});
  od::document doc;
  Status read = json.iterate(decoder.parser, copy.data(), size, copy.capacity(), doc);
  if (read.ok()) {
    od::value root;
    if (auto error = doc.get_value().get(root)) {
      read = json.fail_json(error);
    } else {
      read = decode_tile(json, root, out);
    }
  }
  // On any failure the rows go back to the mark, leaving the builder's rows as they were before
  // this tile; texts interned along the way stay in the dictionary.
  if (!read.ok()) out.rollback(mark);
  return read;
}

}  // namespace korvel_package::internal
