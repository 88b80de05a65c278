// A profile file cut short (or with members after the tiles that do not
// parse) is refused from the tiles read so far: the file is not read again
// whole, which would hold it in memory twice over, and the message is the
// one the whole-document read gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "korvel/package.h"
#include "package/internal/strict_json.h"
#include "support/temp_folder.h"

namespace {

TEST(ProfileFileCutShort, IsRefusedFromTheTilesReadSoFar) {
  const std::string json = korvel_package::profile_to_json(
      korvel_package::generate_profile({.tile_count = 40, .superstep_count = 12, .seed = 3}));
  // Every case must cut past this offset (checked below), so the windowed read has already found
  // the tiles array and is refusing from tiles it has read, not failing at the header.
  const std::size_t tiles = json.find("\"tiles\"");
  // The second search starts one byte past the first tile's brace, so it finds the next tile;
  // several cuts are measured back from this offset.
  const std::size_t second_tile = json.find("{\"physical_tile\"", json.find("{\"physical_tile\"") + 1);
  const std::size_t last_tile = json.rfind("{\"physical_tile\"");
  const std::size_t array_end = json.rfind(']');
  // Without a second tile, `second_tile - 10` would wrap around and the first cases would not be
  // cut at all.
  ASSERT_NE(second_tile, std::string::npos);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"inside the first tile", json.substr(0, second_tile - 10)},
      {"just after a tile", json.substr(0, second_tile - 1)},
      {"just after a tile and its comma", json.substr(0, second_tile)},
      {"in the middle of the file, inside a string", json.substr(0, json.find("\"kernel\":\"", json.size() / 2) + 12)},
      {"inside the last tile", json.substr(0, last_tile + 40)},
      {"just before the array closes", json.substr(0, array_end)},
      {"after the array, before the object closes", json.substr(0, array_end + 1)},
      {"members after the tiles that do not parse", json.substr(0, array_end + 1) + ", \"clock_hz\": }"},
      {"a bracket that does not match after the tiles", json.substr(0, array_end + 1) + "]}"},
      {"invalid UTF-8 in the last, cut tile", json.substr(0, last_tile + 40) + "\xFF\"}"},
  };
  const std::string folder = korvel_test::make_temp_folder("profile_cut_short");
  const std::string path = folder + "/cut.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.bytes.size(), tiles);
    // Truncating on each case keeps a longer earlier case from leaving its tail in the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    // The whole-document parse of the same bytes gives the expected message; each windowed read
    // must match it exactly, across both thread counts and both window sizes.
    const auto whole = korvel_package::internal::parse_profile_columns_whole_document(c.bytes, path);
    ASSERT_FALSE(whole.ok());
    for (const unsigned threads : {1u, 2u}) {
      for (const std::size_t window : {std::size_t{256}, std::size_t{4096}}) {
        korvel_package::ReadOptions options;
        options.threads = threads;
        // Starts false so that only the reader can set it; true means it refused from the streamed
        // tiles instead of reading the file again whole.
        bool streamed = false;
        const auto read = korvel_package::internal::read_profile_columns_windowed(path, window, &streamed, options);
        EXPECT_EQ(read.error, whole.error) << threads << " threads, window " << window;
        EXPECT_TRUE(streamed) << "read again whole; " << threads << " threads, window " << window;
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
