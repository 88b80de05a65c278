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
      // Every length of number, as numbers are read in blocks of digits.
      {tile_of(R"(,"phase":0,"epoch":12,"local_index":123)"), true},
      {tile_of(R"(,"phase":1234,"epoch":12345,"local_index":123456)"), true},
      {tile_of(R"(,"phase":1234567,"epoch":12345678,"local_index":123456789)"), true},
      {tile_of(R"(,"phase":1000000000,"epoch":4294967290)"), true},
      {tile_of(R"(,"phase":9999999999)"), false},
      {tile_of(R"(,"phase":00000000001)"), false},
      {tile_of(R"(,"phase":12345678901234567890)"), false},
      {tile_of(",\"phase\":1 ,\"epoch\":12345678\t"), true},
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

// A metadata list spelled as one read before is taken from what that one
// gave: only a list of exactly the same bytes may be.
TEST(ProfileFileSplit, RepeatedMetadataListsReadAsTheirBytesSay) {
  std::string long_list = "[";
  for (int i = 0; i < 30; ++i) long_list += std::string(i == 0 ? "" : ",") + R"({"name":"n)" + std::to_string(i) + R"(","value":"v"})";
  long_list += "]";
  const std::string lists[] = {
      R"([{"name":"block","value":"5"}])",
      R"([{"name":"block","value":"7"}])",
      R"([{"name":"block","value":"5"}])",
      R"([{"name":"block","value":"5"},{"name":"reason","value":"Barrier"}])",
      R"([{"name":"block","value":"5"}])",
      R"([{"name":"a]","value":"]"}])",  // a ']' inside a text
      R"([{"name":"a]","value":"]"}])",
      R"([{"name":"a]","value":"]x"}])",
      R"([ {"name":"block","value":"5"} ])",
      R"([{"value":"5","name":"block"}])",
      R"([])",
      R"([])",
      long_list,
      long_list,
      R"([{"name":"block","value":"5"}])",
  };
  std::string tile = R"({"physical_tile":3,"samples":[)";
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    tile += std::string(i == 0 ? "" : ",") + R"({"start_cycle":1,"end_cycle":2,"step":{"kind":"idle","metadata":)" +
            lists[i] + "}}";
  }
  tile += "]}";
  const std::string document = R"({"clock_hz":1,"tiles":[)" + tile + "," + tile + "]}";
  expect_same_as_whole_document_read(document);
  const auto read = korvel_package::parse_profile(document, "doc.json");
  ASSERT_TRUE(read.ok()) << read.error;
  const auto& samples = read.value->tiles[1].samples;
  ASSERT_EQ(samples.size(), std::size(lists));
  EXPECT_EQ(samples[1].step.metadata[0].value, "7");
  EXPECT_EQ(samples[3].step.metadata.size(), 2u);
  EXPECT_EQ(samples[7].step.metadata[0].value, "]x");
  EXPECT_EQ(samples[13].step.metadata.size(), 30u);
  EXPECT_EQ(samples[14].step.metadata[0].value, "5");
}

// A decoder empties a large dictionary between windows, and with it what it
// knew of the lists read before: a list met again after that still names its
// texts, not whatever the new dictionary holds under the old ids.
TEST(ProfileFileSplit, RepeatedMetadataListsSurviveADictionaryEmptied) {
  const std::string repeated = R"([{"name":"block","value":"5"},{"name":"reason","value":"Barrier"}])";
  const auto sample = [&](const std::string& operation) {
    return R"({"start_cycle":1,"end_cycle":2,"step":{"kind":"idle","operation":")" + operation +
           R"(","metadata":)" + repeated + "}}";
  };
  std::string document = R"({"clock_hz":1,"tiles":[)";
  // Enough distinct long texts, tile after tile, that a decoder's dictionary
  // outgrows the 4 MiB it keeps.
  constexpr int kTiles = 45;
  constexpr int kSamplesPerTile = 2000;
  const std::string long_name(100, 'x');
  for (int t = 0; t < kTiles; ++t) {
    document += std::string(t == 0 ? "" : ",") + R"({"physical_tile":)" + std::to_string(t) + R"(,"samples":[)";
    for (int s = 0; s < kSamplesPerTile; ++s) {
      document += std::string(s == 0 ? "" : ",") + sample(long_name + std::to_string(t * kSamplesPerTile + s));
    }
    document += "]}";
  }
  document += "]}";
  const auto whole = korvel_package::internal::parse_profile_whole_document(document, "doc.json");
  ASSERT_TRUE(whole.ok()) << whole.error;
  for (unsigned threads : {1u, 2u}) {
    const StreamedRead streamed = read_through_window(document, 64 << 10, threads);
    ASSERT_TRUE(streamed.result.ok()) << streamed.result.error;
    EXPECT_TRUE(streamed.result.value == whole.value) << threads << " threads";
  }
  EXPECT_EQ(whole.value->tiles.back().samples.back().step.metadata[1].value, "Barrier");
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
