// A document read tile by tile in memory, on one thread or several, reads as
// the whole document does: the same report, or the same message.
#include "korvel/package/profile_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

TEST(ProfileFileSplit, ErrorsInATileReadAsInTheWholeDocument) {
  const std::string step = "tiles[2].samples[0].step";
  struct Case {
    std::string json;
    std::string path;
    std::string what;  // a fragment of the message after the path
    bool split;        // whether the document is read tile by tile
  } cases[] = {
      {three_tiles(tile_with_step(R"(,"kernel":7)")), step + ".kernel", "expected a string, got 7", true},
      {three_tiles(tile_with_step(R"(,"phase":01)")), step + ".phase", "got 01", true},
      {three_tiles(tile_with_step(R"(,"colour":"red")")), step + ".colour", "unknown member", true},
      {three_tiles(tile_with_step(R"(,"x":)" + std::string(70, '[') + std::string(70, ']'))), step + ".x", "unknown member", true},
      {three_tiles("{}"), "tiles[2].physical_tile", "required member is missing", true},
      {three_tiles(R"({"physical_tile":2 "samples":[]})"), "tiles[2]", "invalid JSON", true},
      {three_tiles(R"({"physical_tile":2,"samples":[{"start_cycle":1]}})"), "tiles[2].samples[0]", "invalid JSON",
       true},
      {three_tiles(R"({"physical_tile":2,"samples":[{"start_cycle":1,}]})"), "tiles[2].samples[0]", "invalid JSON",
       true},
      {three_tiles(R"({"physical_tile":2,"samples":[1 2]})"), "tiles[2].samples[0]", "expected an object", true},
      {three_tiles(R"({"physical_tile":-2,"samples":[]})"), "tiles[2].physical_tile", "got -2", true},
      {three_tiles(R"({"physical_tile":2,"samples":[]]})"), "tiles[2]", "invalid JSON", false},
      {three_tiles(tile_with_step(R"(,"kernel":"\q")")), step + ".kernel", "invalid escape sequence", true},
      {three_tiles(tile_with_step(",\"operation\":\"a\xFF\"")), step + ".operation",
       "invalid UTF-8 in string (byte 0xFF at byte", true},
      {three_tiles(tile_with_step(",\"operation\":\"a\x01\"")), step + ".operation",
       "unescaped control character U+0001 in string (at byte", true},
      {three_tiles(tile_with_step(",\"phase\":1\xFF")), step + ".phase", "invalid UTF-8", true},
      {three_tiles(tile_with_step(",\"operation\":\"\xFF\",\"phase\":-1")), step + ".operation", "invalid UTF-8",
       true},
      // Members after the tiles array keep their place and their byte offsets.
      {three_tiles(tile_with_step(""), R"(,"clock_hz":6)"), "clock_hz", "repeated member", true},
      {three_tiles(tile_with_step(""), R"(,"x":1)"), "x", "unknown member", true},
      {three_tiles(tile_with_step(""), R"( "x":1)"), "$", "invalid JSON", false},
      {three_tiles(tile_with_step(""), R"(,)"), "$", "invalid JSON", false},
      {three_tiles(R"({"physical_tile":2,"samples":[]})", R"(,"k\u00e9":1)"), "[\"k\u00e9\"]", "unknown member", true},
      // The first fault in document order wins, wherever the others are.
      {three_tiles(tile_with_step(R"(,"phase":-1)"), ",\"k\xFF\":1"), step + ".phase", "got -1", true},
      {three_tiles(tile_with_step(R"(,"phase":-1)"), R"(,"x":[)"), step + ".phase", "got -1", false},
      {three_tiles(R"({"physical_tile":2,"samples":[]},)"), "tiles[3]", "expected an object, got ]", false},
      {three_tiles(tile_with_step(""), "") + "x", "$", "unexpected content after the top-level object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ArrayMemberExtents found;
    EXPECT_EQ(split_tiles(c.json, found), c.split);
    const auto parsed = korvel_package::parse_profile(c.json, "doc.json");
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error.rfind("doc.json: " + c.path + ": ", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.what), std::string::npos) << parsed.error;
    expect_same_as_whole_document_read(c.json);
  }
}

// Where a cut or a broken byte can do something of its own in the valid
// document `json`: every byte, except the inner bytes of a member name or
// word of more than four letters. A byte broken there does what it does at
// the name's first or last two (an unknown name or word, a string ended or
// escaped early), so those stand for it.
std::vector<std::size_t> damage_positions(const std::string& json) {
  std::vector<std::size_t> positions;
  for (std::size_t at = 0; at < json.size();) {
    if (json[at] != '"') {
      positions.push_back(at++);
      continue;
    }
    std::size_t end = at + 1;  // the closing quote
    bool word = true;
    for (; json[end] != '"'; ++end) {
      if (json[end] == '\\') {
        word = false;
        ++end;  // the escaped byte
        continue;
      }
      word = word && ((json[end] >= 'a' && json[end] <= 'z') || json[end] == '_');
    }
    for (std::size_t i = at; i <= end; ++i) {
      if (!word || i < at + 3 || i + 2 >= end) positions.push_back(i);
    }
    at = end + 1;
  }
  return positions;
}

// Any cut and any one broken byte of a document of several tiles reads the
// same tile by tile as whole: the same report, or the same message. Values
// of every kind stand in the first tile and at the end of the last, after a
// plain sample, with an empty tile between.
TEST(ProfileFileSplit, DamagedDocumentsReadAsInTheWholeDocument) {
  CycleSample sample;
  sample.step.operation = "op \"1\" [\\] {\xC3\xA9}";
  sample.step.kernel = "k";
  sample.step.metadata = {{"a", "b\n"}};
  sample.step.exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}};
  const std::string json = korvel_package::profile_to_json({9, {{0, {sample}}, {1, {}}, {2, {CycleSample{}, sample}}}});
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(json, found));
  ASSERT_EQ(found.elements.size(), 3u);
  const std::vector<std::size_t> positions = damage_positions(json);
  for (const std::size_t cut : positions) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    expect_same_as_whole_document_read(json.substr(0, cut));
  }
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':',
                               '-',  '.', 'e',  '0', '9', ' ', 'x', '\x01', '\x80', '\xFF'};
  for (const std::size_t at : positions) {
    for (char replacement : replacements) {
      if (json[at] == replacement) continue;  // not damage
      std::string damaged = json;
      damaged[at] = replacement;
      SCOPED_TRACE(damaged);
      expect_same_as_whole_document_read(damaged);
    }
  }
}

}  // namespace
