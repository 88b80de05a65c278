// package/internal/profile_decoder.h
//
// Internal to korvel (target korvel_internal, not installed). Decoding the
// values of a profile document into columns, shared by every read path: the
// whole document, tile by tile in memory, and tile by tile as a file arrives.
// A tile is decoded the same way whichever path or thread reads it.
#ifndef KORVEL_PACKAGE_INTERNAL_PROFILE_DECODER_H_
#define KORVEL_PACKAGE_INTERNAL_PROFILE_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "package/internal/column_builder.h"
#include "package/internal/file_input.h"
#include "package/internal/plain_tile.h"
#include "package/internal/profile_members.h"
#include "package/internal/strict_reader.h"

namespace korvel_package::internal {

// What one thread needs to decode tiles: a reader for messages, a parser
// whose index is reused from tile to tile, and the columns its tiles go to.
struct TileDecoder {
  explicit TileDecoder(std::string_view source) : json(source) {}

  StrictReader json;
  od::parser parser;
  ColumnBuilder columns;
  // A tile read strictly is read from a copy of its own: the strict read may
  // repair bytes in place, and the bytes past a tile's end are read, as
  // padding, by the thread decoding the tile before it.
  PaddedBuffer strict_copy;
};

// Decodes a tile object value, appending the tile to `out` (on failure, `out`
// holds part of it).
Status decode_tile(StrictReader& json, od::value& value, ColumnBuilder& out);

// Decodes element `index` of "tiles", the tile document at [begin, begin +
// size), which is followed by at least SIMDJSON_PADDING readable bytes and
// stands at `place` in the input, appending it as the last tile of
// decoder.columns (nothing is appended on failure). Never writes to those
// bytes, so threads may decode neighbouring tiles of one buffer. Fails for a
// tile over 4 GiB.
Status decode_tile_document(TileDecoder& decoder, const char* begin, std::size_t size, const InputPlace& place,
                            std::size_t index);

// Decodes the top-level object: "clock_hz" into `clock_hz`; read_tiles(value)
// reads the "tiles" member.
template <typename ReadTiles>
Status decode_report(StrictReader& json, od::document& doc, std::uint64_t& clock_hz, ReadTiles&& read_tiles) {
  return json.read_root_object(doc, [&](od::object& object) {
    return json.read_members(object, kReportMembers, kRequiredReportMembers, [&](std::size_t member, od::value& value) {
      switch (static_cast<ReportMember>(member)) {
        case ReportMember::Version: {
          if (StrictReader::token_of(value) == "1") return Status::success();
          std::uint64_t version = 0;
          if (Status read = json.read_unsigned(value, UINT64_MAX, "the integer 1", version); !read.ok()) return read;
          return json.fail("unsupported version " + std::to_string(version) + ", expected 1");
        }
        case ReportMember::ClockHz:
          return json.read_u64(value, clock_hz);
        case ReportMember::Tiles:
          return read_tiles(value);
      }
      return Status::success();  // read_members gives only the members listed
    });
  });
}

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_PROFILE_DECODER_H_
