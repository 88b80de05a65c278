// The scan that finds the tiles of a document without parsing it, and the
// shapes it leaves to the whole-document read.
#include "korvel/package/profile_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

TEST(ProfileFileSplit, FindsTheTilesOfPlainDocuments) {
  struct Case {
    std::string json;
    std::vector<std::string> tiles;
  } cases[] = {
      {R"({"clock_hz":1,"tiles":[]})", {}},
      {"{ \"tiles\" :\t[ {\"a\":1} ,\r\n{\"b\":[2,{}]} ] , \"clock_hz\":1 }\n", {R"({"a":1})", R"({"b":[2,{}]})"}},
      {R"({"tiles":[{"s":"}]\"{[\\"},{"t":"\\\\","u":"\\\"]"}]})",
       {R"({"s":"}]\"{[\\"})", R"({"t":"\\\\","u":"\\\"]"})"}},
      // Other members, whatever they hold, are stepped over.
      {R"({"x":{"tiles":[{"no":1}]},"tiles":[{}],"y":[1,{"z":"]"}],"v":-1.5e3,"w":null,"s":"\"tiles\""})", {"{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ArrayMemberExtents found;
    ASSERT_TRUE(split_tiles(c.json, found));
    EXPECT_EQ(c.json[found.open], '[');
    EXPECT_EQ(c.json[found.close], ']');
    std::vector<std::string> tiles;
    for (const auto& [begin, end] : found.elements) tiles.push_back(c.json.substr(begin, end - begin));
    EXPECT_EQ(tiles, c.tiles);
  }
}

// Runs of quotes and backslashes that straddle the scan's 64-byte blocks.
TEST(ProfileFileSplit, EscapesAcrossBlockBoundaries) {
  for (std::size_t shift = 0; shift < 70; ++shift) {
    for (std::size_t backslashes = 0; backslashes < 5; ++backslashes) {
      // An odd run escapes the quote after it, which then does not end the string.
      const std::string run(backslashes, '\\');
      const std::string text = std::string(shift, 'x') + run + (backslashes % 2 == 1 ? "\"]}" : "]}");
      const std::string tile = R"({"s":")" + text + R"(","t":"{"})";
      const std::string json = R"({"tiles":[)" + tile + "," + tile + "]}";
      SCOPED_TRACE(json);
      ArrayMemberExtents found;
      ASSERT_TRUE(split_tiles(json, found));
      ASSERT_EQ(found.elements.size(), 2u);
      EXPECT_EQ(json.substr(found.elements[1].first, found.elements[1].second - found.elements[1].first), tile);
      EXPECT_EQ(found.largest, tile.size());
    }
  }
}

TEST(ProfileFileSplit, LeavesOddShapesToTheWholeDocumentRead) {
  const char* cases[] = {
      R"([{"tiles":[]}])",
      R"({"clock_hz":1})",
      R"({"ti\qles":[{}]})",  // an escape JSON does not have
      R"({"tiles":[{}],"tile\u0073":[]})",
      R"({"tiles":[{}],"tiles":[]})",
      R"({"tiles":null})",
      R"({"tiles":[1]})",
      R"({"tiles":[{},]})",
      R"({"tiles":[{}})",
      R"({"tiles":[{}])",
      R"({"tiles":[{]}]})",
      R"({"tiles":[{"a":[}]})",
      R"({"tiles":[{"s":"}]}"]})",
      R"({"tiles":[{"a":1,\"b":2}]})",
      R"({"tiles" [{}]})",
      R"({"tiles":[{}]} x)",
      R"({"tiles":[{}]}})",
      "\xEF\xBB\xBF{\"tiles\":[{}]}",
      "",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    ArrayMemberExtents found;
    EXPECT_FALSE(split_tiles(json, found));
  }
}

}  // namespace
