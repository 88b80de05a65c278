// One tile decoded on its own: the plain fast path and the strict decoder
// behind it.
#include "korvel/package/profile_file.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/package/synthetic_profile.h"
#include "package/internal/plain_tile.h"
#include "package/internal/profile_decoder.h"
#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

// Tiles are read by a fast decoder first and strictly when it gives up. It
// must read what it accepts exactly as the strict decoder does, and give up on
// everything the strict decoder rejects or has to unescape.
TEST(ProfileFileSplit, PlainTilesReadFastAndAsStrictly) {
  const auto tile_of = [](const std::string& step_members) {
    return R"({"physical_tile":2,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"compute")" +
           step_members + "}}]}";
  };
  const std::string generated =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 1, .superstep_count = 3}));
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(generated, found));
  const std::string generated_tile =
      generated.substr(found.elements[0].first, found.elements[0].second - found.elements[0].first);
  struct Case {
    std::string tile;
    bool plain;  // read by the fast decoder
  } cases[] = {
      {generated_tile, true},
      {tile_of(""), true},
      {tile_of(R"(,"operation":"caf\u00e9")"), false},
      {tile_of(",\"operation\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\""), true},
      {tile_of(R"(,"phase":4294967295,"epoch":0,"local_index":10)"), true},
      {tile_of(R"(,"phase":4294967296)"), false},
      {tile_of(R"(,"phase":01)"), false},
      {tile_of(R"(,"phase":1.0)"), false},
      {tile_of(R"(,"phase":1e3)"), false},
      {tile_of(R"(,"phase":-0)"), false},
      {tile_of(R"(,"phase":1x)"), false},
      {tile_of(R"(,"phase":99999999999)"), false},
      {tile_of(R"(,"kernel":null)"), false},
      {tile_of(R"(,"kernel":"a","kernel":"b")"), false},
      {tile_of(R"(,"colour":"red")"), false},
      {tile_of(",\"kernel\":\"a\tb\""), false},
      {tile_of(",\"kernel\":\"a\xC0\xAF\""), false},
      {tile_of(",\"kernel\":\"a\xED\xA0\x80\""), false},
      {tile_of(R"(,"metadata":[],"exchange_activities":[])"), true},
      {tile_of(R"(,"metadata":[{"value":"1","name":"b"},{"name":"b","value":""}])"), true},
      {tile_of(R"(,"metadata":[{"name":"b"}])"), false},
      {tile_of(R"(,"metadata":[{"name":"b","value":"1"},])"), false},
      {tile_of(R"(,"exchange_activities":[{"kind":"receive","start_cycle":3,"end_cycle":0}])"), true},
      {tile_of(R"(,"exchange_activities":[{"kind":"recv","start_cycle":3,"end_cycle":0}])"), false},
      {" \n{ \"samples\" : [ ] ,\t\"physical_tile\" : 0 }\r\n", true},
      {R"({"physical_tile":0,"samples":[]} x)", false},
      {R"({"physical_tile":0,"samples":[],})", false},
      {R"({"physical_tile":0})", false},
      {R"({"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"comp)", false},
      {R"({"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{}}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    korvel_package::internal::ColumnBuilder columns;
    const std::string padded = c.tile + std::string(16, '"');  // the decoder may look past the end
    EXPECT_EQ(korvel_package::internal::decode_plain_tile(padded.data(), c.tile.size(), columns), c.plain);
    expect_same_as_whole_document_read(R"({"clock_hz":1,"tiles":[)" + c.tile + "]}");
  }
}

// Threads decode neighbouring tiles of one buffer, each reading past its
// tile's end. The strict read replaces a bad byte to go on to its path; it
// must do so in a copy, or a neighbour would read a byte being changed.
TEST(ProfileFileSplit, DecodingATileLeavesItsBytesAsTheyWere) {
  const auto tile_with_operation = [](const std::string& text) {
    return R"({"physical_tile":4,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle","operation":")" +
           text + "\"}}]}";
  };
  const struct {
    std::string tile;
    std::string error;  // empty when the tile reads
  } cases[] = {
      {tile_with_operation(R"(a\"b\u00e9)"), ""},  // escapes: read strictly
      {tile_with_operation("a\xFF" "b"), "doc.json: tiles[0].samples[0].step.operation: invalid UTF-8 in string "
                                         "(byte 0xFF at byte 1097)"},
      {tile_with_operation("a\x01" "b"), "doc.json: tiles[0].samples[0].step.operation: unescaped control "
                                         "character U+0001 in string (at byte 1097)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    // The tile stands at input offset 1000, followed by its neighbour's bytes.
    const std::string bytes = c.tile + R"(,{"physical_tile":5,"samples":[]})" + std::string(64, '\0');
    const std::string before = bytes;
    korvel_package::internal::TileDecoder decoder("doc.json");
    const korvel_package::internal::InputPlace place{bytes.data(), c.tile.size(), 1000};
    const auto decoded =
        korvel_package::internal::decode_tile_document(decoder, bytes.data(), c.tile.size(), place, 0);
    EXPECT_EQ(decoded.error, c.error);
    EXPECT_EQ(bytes, before);
    const korvel_package::internal::ColumnBuilder& columns = decoder.columns;
    if (c.error.empty()) {
      ASSERT_EQ(columns.tiles(), 1u);
      ASSERT_EQ(columns.samples(), 1u);
      EXPECT_EQ(columns.texts.at(columns.operation[0]), "a\"b\xC3\xA9");
    } else {
      EXPECT_EQ(columns.tiles(), 0u);  // a failed tile leaves nothing behind
      EXPECT_EQ(columns.samples(), 0u);
    }
  }
}

}  // namespace
