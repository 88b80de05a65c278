// The readers write columns directly: every read path (whole document, tile by
// tile in memory, a file through a small window on several threads) gives the
// same columns, with one canonical dictionary, as converting the records does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "package/internal/strict_json.h"
#include "support/column_checks.h"
#include "support/temp_folder.h"

namespace {

using korvel_package::ProfileColumns;
using korvel_package::Result;
using korvel_package::TextId;

std::vector<std::string> dictionary(const ProfileColumns& c) {
  std::vector<std::string> texts;
  for (std::size_t id = 0; id < korvel_package::text_count(c); ++id) {
    texts.emplace_back(korvel_package::text(c, static_cast<TextId>(id)));
  }
  return texts;
}

class ColumnReads : public korvel_test::TempFolderTest {
 protected:
  // Reads `json` every way there is; every read must succeed alike (or fail
  // with one message) and give well-formed columns. Returns the first.
  Result<ProfileColumns> read_every_way(const std::string& json) {
    const std::string path = write_file("doc.json", json);
    std::vector<Result<ProfileColumns>> reads;
    reads.push_back(korvel_package::internal::parse_profile_columns_whole_document(json, path));
    for (const unsigned threads : {1u, 2u, 3u}) {
      korvel_package::ReadOptions options;
      options.threads = threads;
      reads.push_back(korvel_package::parse_profile_columns(json, path, options));
      // An empty file fails as a file, before any JSON is seen.
      for (const std::size_t window : {64u, 4096u}) {
        if (!json.empty()) {
          reads.push_back(korvel_package::internal::read_profile_columns_windowed(path, window, nullptr, options));
        }
      }
    }
    if (!json.empty()) reads.push_back(korvel_package::read_profile_columns(path));
    for (std::size_t i = 1; i < reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      EXPECT_EQ(reads[i].error, reads[0].error);
      EXPECT_EQ(reads[i].ok(), reads[0].ok());
      if (reads[i].ok() && reads[0].ok()) {
        EXPECT_TRUE(korvel_package::same_profile(*reads[i].value, *reads[0].value));
      }
    }
    if (reads[0].ok()) {
      const ProfileColumns& columns = *reads[0].value;
      EXPECT_EQ(korvel_test::columns_violation(columns), "");
      // The records the columns stand for convert back to the same columns.
      EXPECT_TRUE(korvel_package::same_profile(korvel_package::to_columns(korvel_package::to_records(columns)), columns));
    }
    return std::move(reads[0]);
  }
};

// The dictionary holds each text once, however it was written, in byte order
// with "" first, and only texts the samples use.
TEST_F(ColumnReads, TheDictionaryHoldsEachTextOnce) {
  const auto doc = [](const std::string& tiles) { return R"({"clock_hz":1,"tiles":[)" + tiles + "]}"; };
  const auto tile = [](int physical, const std::string& steps) {
    std::string samples;
    for (std::size_t at = 0, i = 0; at < steps.size(); ++i) {
      const std::size_t end = steps.find('|', at);
      const std::string step = steps.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (i > 0) samples += ',';
      samples += R"({"start_cycle":1,"end_cycle":2,"step":{"kind":"compute")" + step + "}}";
      at = end == std::string::npos ? steps.size() : end + 1;
    }
    return R"({"physical_tile":)" + std::to_string(physical) + R"(,"samples":[)" + samples + "]}";
  };
  const struct {
    const char* name;
    std::string json;
    std::vector<std::string> texts;
  } cases[] = {
      {"texts that differ only in escapes",
       doc(tile(0, R"(,"kernel":"caf\u00e9","operation":"a\/b")") + "," +
           tile(1, ",\"kernel\":\"caf\xC3\xA9\",\"operation\":\"a/b\"") + "," +
           tile(2, R"(,"metadata":[{"name":"\u0041","value":"caf\u00E9"},{"name":"A","value":"a/b"}])")),
       {"", "A", "a/b", "caf\xC3\xA9"}},
      {"empty texts everywhere",
       doc(tile(0, R"(,"kernel":"","operation":"","metadata":[{"name":"","value":""}])") + "," + tile(1, "")),
       {""}},
      {"one text as kernel, operation, metadata name and value",
       doc(tile(0, R"(,"kernel":"gemm","operation":"gemm","metadata":[{"name":"gemm","value":"gemm"}])")),
       {"", "gemm"}},
      {"byte order, not first use",
       doc(tile(0, ",\"kernel\":\"b\"|,\"kernel\":\"\xC3\xA9\"|,\"kernel\":\"B\"|,\"kernel\":\"a\"|,\"kernel\":\"ab\"")),
       {"", "B", "a", "ab", "b", "\xC3\xA9"}},
      {"a tile read strictly after the fast decoder gave up in it",
       doc(tile(0, R"(,"kernel":"only-before"|,"kernel":"x","operation":"\u0079")")), {"", "only-before", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_every_way(c.json);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(dictionary(*read.value), c.texts);
  }
}

TEST_F(ColumnReads, OneTextGetsOneIdWhereverItIsUsed) {
  const auto read = read_every_way(
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":)"
      R"({"kind":"compute","kernel":"k","operation":"","metadata":[{"name":"k","value":"v"},{"name":"v","value":"k"}]}}]}]})");
  ASSERT_TRUE(read.ok()) << read.error;
  const ProfileColumns& c = *read.value;
  ASSERT_EQ(c.metadata.size(), 2u);
  EXPECT_EQ(c.operation[0], korvel_package::kEmptyText);
  EXPECT_EQ(c.metadata[0].name, c.kernel[0]);
  EXPECT_EQ(c.metadata[1].value, c.kernel[0]);
  EXPECT_EQ(c.metadata[0].value, c.metadata[1].name);
  EXPECT_NE(c.metadata[0].value, c.kernel[0]);
}

// Members come in any order: a tile's number after its samples, a sample's
// counters after its step, a step's texts after its metadata. Each value lands
// in its own tile and sample, whether the tile is read fast or strictly (the
// escape in the second tile sends it to the strict decoder).
TEST_F(ColumnReads, MembersInAnyOrderLandInTheirOwnSample) {
  const auto samples = [](const std::string& kernel) {
    return R"([{"step":{"metadata":[{"value":"1","name":"m"}],"kind":"idle","kernel":")" + kernel +
           R"("},"end_cycle":20,"start_cycle":10},)"
           R"({"end_cycle":40,"step":{"exchange_activities":[{"end_cycle":7,"kind":"receive","start_cycle":6}],)"
           R"("kind":"exchange","phase":3},"start_cycle":30}])";
  };
  const std::string first = samples("k0");
  const std::string second = samples("k\\u0031");
  const auto read = read_every_way(R"({"tiles":[{"samples":)" + first + R"(,"physical_tile":7},{"samples":)" + second +
                                   R"(,"physical_tile":9}],"clock_hz":5})");
  ASSERT_TRUE(read.ok()) << read.error;
  const ProfileColumns& c = *read.value;
  EXPECT_EQ(c.clock_hz, 5u);
  EXPECT_EQ(std::vector<std::uint32_t>(c.physical_tile.begin(), c.physical_tile.end()), (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(std::vector<std::uint64_t>(c.tile_sample_offsets.begin(), c.tile_sample_offsets.end()),
            (std::vector<std::uint64_t>{0, 2, 4}));
  EXPECT_EQ(std::vector<std::uint32_t>(c.start_cycle.begin(), c.start_cycle.end()),
            (std::vector<std::uint32_t>{10, 30, 10, 30}));
  EXPECT_EQ(std::vector<std::uint32_t>(c.metadata_offsets.begin(), c.metadata_offsets.end()),
            (std::vector<std::uint32_t>{0, 1, 1, 2, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(c.activity_offsets.begin(), c.activity_offsets.end()),
            (std::vector<std::uint32_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(korvel_package::text(c, c.kernel[0]), "k0");
  EXPECT_EQ(korvel_package::text(c, c.kernel[2]), "k1");
  EXPECT_EQ(c.phase[1], 3u);
  EXPECT_EQ(c.activity_start_cycle[1], 6u);
}

TEST_F(ColumnReads, ProfilesWithoutSamples) {
  const struct {
    std::string json;
    std::size_t tiles;
  } cases[] = {
      {R"({"clock_hz":3,"tiles":[]})", 0},
      {R"({"clock_hz":3,"tiles":[{"physical_tile":1,"samples":[]},{"physical_tile":1,"samples":[]}]})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_every_way(c.json);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(korvel_package::tile_count(*read.value), c.tiles);
    EXPECT_EQ(korvel_package::sample_count(*read.value), 0u);
    EXPECT_EQ(dictionary(*read.value), std::vector<std::string>{""});
    EXPECT_EQ(korvel_package::to_records(*read.value).tiles.size(), c.tiles);
  }
}

// Escaped top-level member names are decoded where the tiles are looked for,
// so such a file is still read tile by tile as it arrives, not whole. A bad
// name after the tiles is refused from the tiles already read, as the whole
// read would refuse it, without reading the file again.
TEST_F(ColumnReads, EscapedTopLevelNamesAreReadTileByTile) {
  const std::string tiles = R"([{"physical_tile":1,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle"}}]}])";
  const struct {
    std::string json;
    bool streamed;
  } cases[] = {
      {R"({"versio\u006e":1,"clock_hz":3,"tiles":)" + tiles + "}", true},
      {R"({"clock_hz":3,"tile\u0073":)" + tiles + "}", true},
      {R"({"clock_h\u007a":3,"t\u0069les":)" + tiles + R"(,"\ud83d\ude00":1})", true},
      {R"({"clock_hz":3,"tiles":)" + tiles + R"(,"\ud83d":1})", true},
      {R"({"clock_hz":3,"tiles":)" + tiles + R"(,"\q":1})", true},
      {R"({"clock_hz":3,"tiles":)" + tiles + R"(,"tile\u0073":[]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string path = write_file("doc.json", c.json);
    bool streamed = false;
    const auto windowed = korvel_package::internal::read_profile_columns_windowed(path, 64, &streamed, {});
    EXPECT_EQ(streamed, c.streamed);
    (void)read_every_way(c.json);
  }
}

// The columns read from a file are those the records convert to.
TEST_F(ColumnReads, ReadingAgreesWithConvertingTheRecords) {
  for (const std::uint64_t seed : {1u, 2u}) {
    const auto report = korvel_package::generate_profile({.tile_count = 6, .superstep_count = 5, .seed = seed});
    const auto read = read_every_way(korvel_package::profile_to_json(report));
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_TRUE(korvel_package::same_profile(*read.value, korvel_package::to_columns(report)));
    EXPECT_EQ(korvel_package::to_records(*read.value), report);
  }
}

// Every input the reader fuzzer keeps reads to well-formed columns, the same
// on every path, or to one message.
TEST_F(ColumnReads, FuzzCorpusReadsAlikeOnEveryPath) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& entry :
       fs::directory_iterator(fs::path(KORVEL_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_profile_reader")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    (void)read_every_way({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
}

}  // namespace
