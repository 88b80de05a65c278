// A file read tile by tile as it arrives through a window: any window size,
// any shape, cut files and faults in the last tile, progress and memory.
#include "korvel/package/profile_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

// Valid files of every shape the split accepts are read as they arrive, at
// any window size, to the report the whole read gives.
TEST(ProfileFileStream, ReadsTileByTileAsTheFileArrives) {
  const std::string many_tiny = [] {
    std::string json = R"({"clock_hz":3,"tiles":[)";
    for (int i = 0; i < 500; ++i) {
      if (i != 0) json += ',';
      json += R"({"physical_tile":)";
      json += std::to_string(i);
      json += R"(,"samples":[]})";
    }
    return json + "]}";
  }();
  CycleSample long_sample;
  long_sample.step.operation = std::string(5000, 'o') + "\"]}";  // brackets and quotes inside strings
  long_sample.step.kind = ProfileStepKind::Compute;
  const std::string huge_tile = korvel_package::profile_to_json({1, {{0, std::vector<CycleSample>(40, long_sample)}}});
  struct Case {
    const char* label;
    std::string json;
  } cases[] = {
      {"generated", korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 6, .superstep_count = 9, .seed = 5}))},
      {"no tiles", R"({"version":1,"clock_hz":2,"tiles":[]})"},
      {"many tiny tiles", many_tiny},
      {"one tile far larger than the window", huge_tile},
      {"odd strings", korvel_package::profile_to_json(odd_strings_report())},
      {"members after the tiles",
       R"({"version":1,"tiles":[)" + tile_with_step(R"(,"phase":3)") + "," + tile_with_step("") + R"(] , "clock_hz" : 12 })"},
      {"every member after the tiles", R"({"tiles":[{"physical_tile":4,"samples":[]}],"version":1,"clock_hz":8}   )"},
      {"whitespace everywhere", " \n{ \"clock_hz\" : 1 ,\t\"tiles\" :\r\n[ {\"physical_tile\":1,\"samples\":[]} ,\n"
                                "{\"samples\":[],\"physical_tile\":2}\n] }\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto whole = korvel_package::internal::parse_profile_whole_document(c.json, "doc.json");
    ASSERT_TRUE(whole.ok()) << whole.error;
    const StreamFile file(c.json);
    for (std::size_t window : {std::size_t{64}, std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE("window " + std::to_string(window));
      const StreamedRead read = file.read(window);
      ASSERT_TRUE(read.result.ok()) << read.result.error;
      EXPECT_TRUE(read.streamed);
      EXPECT_EQ(*read.result.value, *whole.value);
    }
  }
}

// Shapes the split leaves alone are read whole, to the same result; those
// that fail after the tiles may be refused from the bytes around them.
TEST(ProfileFileStream, ReadsOddShapesWhole) {
  const char* cases[] = {
      R"({"ti\qles":[],"clock_hz":1})",
      R"({"clock_hz":1,"tiles":[],"\ud800":1})",
      R"({"clock_hz":1,"tiles":[],"tiles":[]})",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}]} x)",
      R"({"clock_hz":1,"tiles":[]})" "\n}",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]},]})",
      R"({"clock_hz":1,"x":[\],"tiles":[]})",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}\]})",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}]})" "\xFF",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    const StreamedRead read = read_through_window(json);
    EXPECT_TRUE(!read.streamed || !read.result.ok());
    const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
    EXPECT_EQ(read.result.error, whole.error);
    EXPECT_TRUE(read.result.value == whole.value);
  }
}

TEST(ProfileFileStream, ACutFileFailsAsTheWholeReadDoes) {
  const std::string json =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 3, .superstep_count = 4, .seed = 2}));
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(json, found));
  const auto [begin, end] = found.elements[1];
  for (std::size_t cut : {begin + 1, (begin + end) / 2, end - 1, end, found.close, json.size() - 2}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string cut_json = json.substr(0, cut);
    const StreamedRead read = read_through_window(cut_json);
    EXPECT_FALSE(read.result.ok());
    EXPECT_TRUE(read.streamed);  // refused from the tiles read, not read again whole
    EXPECT_EQ(read.result.error, korvel_package::internal::parse_profile_whole_document(cut_json, "doc.json").error);
  }
}

// Every window size from 64 bytes to past two tiles: each tile boundary of
// the file falls on a window edge for some size, and tiles straddle refills
// at every offset. One thread and several read the same.
TEST(ProfileFileStream, ATileBoundaryAtEveryWindowEdge) {
  const std::string json =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 5, .superstep_count = 1, .seed = 3}));
  const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
  ASSERT_TRUE(whole.ok()) << whole.error;
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(json, found));
  const std::size_t widest = 2 * found.largest + 64;
  const StreamFile file(json);
  for (std::size_t window = 64; window <= widest; ++window) {
    for (unsigned threads : {1u, 2u}) {
      const StreamedRead read = file.read(window, threads);
      ASSERT_TRUE(read.result.ok()) << "window " << window << ": " << read.result.error;
      ASSERT_TRUE(read.streamed);
      ASSERT_EQ(*read.result.value, *whole.value) << "window " << window << ", " << threads << " threads";
    }
  }
}

// A fault in the last tile, or in the members after the tiles, is reported
// from the streamed read itself, with the whole read's message and offset.
TEST(ProfileFileStream, AFaultInTheLastTileIsReportedWithoutAWholeRead) {
  const std::string step = "tiles[2].samples[0].step";
  const std::string cases[] = {
      three_tiles(tile_with_step(R"(,"phase":-1)")),
      three_tiles(R"({"physical_tile":2,"samples":[{"start_cycle":1,}]})"),
      three_tiles(tile_with_step(",\"operation\":\"a\xFF\"")),
      three_tiles(tile_with_step(""), R"(,"x":1)"),
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
    ASSERT_FALSE(whole.ok());
    for (unsigned threads : {1u, 2u}) {
      const StreamedRead read = read_through_window(json, 64, threads);
      EXPECT_TRUE(read.streamed);
      EXPECT_EQ(read.result.error, whole.error);
    }
  }
}

// Samples go straight into the tile's list, reserved from the count of the
// scan: no spare capacity, and no second list of them alive while reading.
TEST(ProfileFileParse, ATilesSamplesAreReservedFromTheirCount) {
  const std::string json =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 2, .superstep_count = 50, .seed = 8}));
  const StreamedRead read = read_through_window(json, 4096);
  ASSERT_TRUE(read.result.ok()) << read.result.error;
  for (const TileProfile& tile : read.result.value->tiles) {
    EXPECT_GT(tile.samples.size(), 50u);
    EXPECT_EQ(tile.samples.capacity(), tile.samples.size());
  }
  // Objects that are not samples cannot make it reserve more than the bytes carry.
  std::string crafted = R"({"clock_hz":1,"tiles":[{"physical_tile":[)";
  for (int i = 0; i < 2000; ++i) crafted += i == 0 ? "{}" : ",{}";
  crafted += R"(],"samples":[]}]})";
  const auto parsed = korvel_package::parse_profile(crafted, "doc.json");
  EXPECT_EQ(parsed.error, "doc.json: tiles[0].physical_tile: expected an unsigned 32-bit integer, got an array");
}

TEST_F(ProfileFileTest, StreamedReadReportsProgressToTheEnd) {
  const std::string text = korvel_package::profile_to_json(
      korvel_package::generate_profile({.tile_count = 8, .superstep_count = 20, .seed = 4}));
  const std::string path = write_file("progress.json", text);
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  bool streamed = false;
  korvel_package::ReadOptions options;
  options.progress = [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };
  auto loaded = korvel_package::internal::read_profile_file_windowed(path, 256, &streamed, options);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_TRUE(streamed);
  ASSERT_EQ(progress.size(), 1u);  // the 64 MiB steps are past this file's end
  EXPECT_EQ(progress.back(), std::make_pair(text.size(), text.size()));
}

}  // namespace
