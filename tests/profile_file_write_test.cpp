// The profile writer: member order, defaults left out, escaping, and files
// that read back to the report written.
#include "korvel/package/profile_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

// Traced through the expected text: each sample takes its own line and fields go in record order.
// Zero numbers, empty texts and empty lists are left out, but the step's kind and both cycle
// members are written even at their defaults. So the default sample still shows "kind":"exchange"
// and two zero cycles.
TEST(ProfileFileWrite, WritesMembersInRecordOrderLeavingOutDefaults) {
  CycleSample sample;
  sample.start_cycle = 100;
  sample.end_cycle = 130;
  sample.step.kind = ProfileStepKind::Compute;
  sample.step.metadata = {{"block", "3"}};
  sample.step.exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}};
  CycleSample full;
  // Aggregate order, as the expected text shows it: local index, phase, epoch, operation, kind,
  // kernel, metadata, exchange activities, exchange event cycles. The two empty lists here are
  // left out of the output.
  full.step = {1, 2, 3, "op", ProfileStepKind::Synchronization, "k", {}, {}, 4};
  // Tile 7 has no samples, yet it is written with an empty samples array rather than dropped.
  const ProfileReport report{1'850'000'000, {{0, {sample, CycleSample{}, full}}, {7, {}}}};
  EXPECT_EQ(korvel_package::profile_to_json(report),
            "{\"version\":1,\"clock_hz\":1850000000,\"tiles\":[\n"
            "{\"physical_tile\":0,\"samples\":[\n"
            "{\"step\":{\"kind\":\"compute\",\"metadata\":[{\"name\":\"block\",\"value\":\"3\"}],"
            "\"exchange_activities\":[{\"kind\":\"receive\",\"start_cycle\":1,\"end_cycle\":2}]},"
            "\"start_cycle\":100,\"end_cycle\":130},\n"
            "{\"step\":{\"kind\":\"exchange\"},\"start_cycle\":0,\"end_cycle\":0},\n"
            "{\"step\":{\"local_index\":1,\"phase\":2,\"epoch\":3,\"operation\":\"op\",\"kind\":\"synchronization\","
            "\"kernel\":\"k\",\"exchange_event_cycles\":4},\"start_cycle\":0,\"end_cycle\":0}\n"
            "]},\n"
            "{\"physical_tile\":7,\"samples\":[]}\n"
            "]}\n");
  // With no tiles the array closes on the same line, and only the final newline follows.
  EXPECT_EQ(korvel_package::profile_to_json(ProfileReport{}), "{\"version\":1,\"clock_hz\":0,\"tiles\":[]}\n");
}

TEST(ProfileFileWrite, EscapesTextsAndReplacesInvalidUtf8) {
  struct Case {
    std::string text;
    std::string written;  // between the quotes
  } cases[] = {
      {"plain", "plain"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"a\xFFz\xC3", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    CycleSample sample;
    sample.step.operation = c.text;
    const std::string json = korvel_package::profile_to_json({0, {{0, {sample}}}});
    // The trailing comma pins the end of the written text, because the kind member, written even
    // at its default, follows the operation. Without the comma, a longer output would still match.
    EXPECT_NE(json.find("\"operation\":\"" + c.written + "\","), std::string::npos) << json;
    auto loaded = korvel_package::parse_profile(json, "written");
    // Only success is asserted, since the replaced bytes of the last case cannot read back as the
    // input.
    ASSERT_TRUE(loaded.ok()) << loaded.error;
  }
}

TEST_F(ProfileFileTest, WrittenFilesReadBackEqual) {
  struct Case {
    const char* label;
    ProfileReport report;
  } cases[] = {
      {"empty", ProfileReport{}},
      {"one tile, one superstep", korvel_package::generate_profile({.tile_count = 1, .superstep_count = 1, .seed = 7})},
      {"small", korvel_package::generate_profile({.tile_count = 5, .superstep_count = 12, .seed = 3})},
      {"wider, epochs advance",
       korvel_package::generate_profile(
           {.tile_count = 40, .superstep_count = 60, .seed = 11, .supersteps_per_epoch = 7})},
      {"odd strings", odd_strings_report()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ + "/round_trip.json";
    ASSERT_TRUE(korvel_package::write_profile_file(c.report, path).ok());
    const std::string text = korvel_package::profile_to_json(c.report);
    // The file must hold exactly the in-memory writer's text, so write_profile_file and
    // profile_to_json cannot drift apart.
    EXPECT_EQ(read_back(path), text);

    std::vector<std::pair<std::size_t, std::size_t>> progress;
    auto loaded = korvel_package::read_profile_file(
        path, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(*loaded.value, c.report);
    ASSERT_FALSE(progress.empty());
    // The last progress report must count every byte of the text both as done and as the total.
    EXPECT_EQ(progress.back(), std::make_pair(text.size(), text.size()));
  }
}

}  // namespace

namespace {

// The text write_profile gives for tiles handed over one at a time.
std::pair<korvel_package::Status, std::string> streamed(std::uint64_t clock_hz, const korvel_package::TileSource& tiles) {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* memory = ::open_memstream(&bytes, &size);
  korvel_package::Status status = korvel_package::write_profile(clock_hz, tiles, memory, "memory");
  // open_memstream fills in bytes and size only on fflush or fclose, so the stream is closed
  // before they are read; the buffer is then the caller's to free.
  std::fclose(memory);
  std::string text(bytes, size);
  std::free(bytes);
  return {std::move(status), std::move(text)};
}

}  // namespace

// A generated profile written a tile at a time is the text of the whole
// report, whatever the options; a sink that fails stops the generator.
TEST(ProfileFileWrite, GeneratedTilesStreamAsTheWholeReport) {
  using Options = korvel_package::SyntheticProfileOptions;
  const Options cases[] = {
      {.tile_count = 3, .superstep_count = 7},
      {.tile_count = 1, .superstep_count = 1, .seed = 9},
      {.tile_count = 4, .superstep_count = 5, .slowed_kernel = "matmul", .slowed_percent = 300,
       .added_kernel = "extra"},
      {.tile_count = 0, .superstep_count = 4},
      {.tile_count = 2, .superstep_count = 0},
  };
  for (const Options& options : cases) {
    SCOPED_TRACE(std::to_string(options.tile_count) + " tiles, " + std::to_string(options.superstep_count) +
                 " supersteps");
    // The tile source receives a sink and passes each generated tile straight to it, returning the
    // generator's own result.
    const auto [status, text] = streamed(options.clock_hz, [&](const auto& sink) {
      return korvel_package::generate_profile_tiles(options, [&](korvel_package::TileProfile& tile) { return sink(tile); });
    });
    ASSERT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(text, korvel_package::profile_to_json(korvel_package::generate_profile(options)));
  }
  std::uint32_t handed = 0;
  const bool finished = korvel_package::generate_profile_tiles({.tile_count = 10, .superstep_count = 2},
                                                               [&](korvel_package::TileProfile&) { return ++handed < 3; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(handed, 3u);
  // A source that stops before handing over any tile makes the write fail, with the error led by
  // the name given to write_profile.
  const auto [status, text] = streamed(1, [](const auto&) { return false; });
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error, "memory: the profile's tiles ended early");
}
