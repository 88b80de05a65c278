// Profile documents and reads shared by the profile file tests: documents
// built around one step, a report of odd texts, and the checks that every
// way of reading a document (whole, tile by tile, on several threads, through
// a small window as a file arrives) gives the same report or message.
#ifndef KORVEL_TESTS_SUPPORT_PROFILE_DOCUMENTS_H_
#define KORVEL_TESTS_SUPPORT_PROFILE_DOCUMENTS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "korvel/package/profile_file.h"
#include "korvel/package/profile_report.h"
#include "package/internal/json_scanner.h"
#include "package/internal/strict_json.h"
#include "support/temp_folder.h"

namespace korvel_test {

using korvel_package::CycleSample;
using korvel_package::ProfileExchangeActivityKind;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TileProfile;

class ProfileFileTest : public korvel_test::TempFolderTest {
 protected:
  static std::string read_back(const std::string& path) { return korvel_test::read_back(path); }
};

// One sample around `step_members`, the members of its step object.
inline std::string doc_with_step(const std::string& step_members) {
  return R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{)" +
         step_members + "}}]}]}";
}

inline ProfileReport odd_strings_report() {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "",
      every_control,
      "\"quoted\" \\back\\slash\\ \\u0041 /",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \x7F",
      std::string(1'200'000, 'x') + "\n" + "end",  // longer than the writer's buffer
  };
  ProfileReport report{UINT64_MAX, {}};
  TileProfile tile{UINT32_MAX, {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CycleSample sample;
    sample.step.operation = texts[i];
    sample.step.kernel = texts[(i + 1) % texts.size()];
    sample.step.kind = static_cast<ProfileStepKind>(i % 4);
    sample.step.metadata = {{texts[i], texts[(i + 2) % texts.size()]}, {texts[i], ""}};
    sample.start_cycle = UINT32_MAX - static_cast<std::uint32_t>(i);
    sample.end_cycle = static_cast<std::uint32_t>(i);
    tile.samples.push_back(sample);
  }
  report.tiles = {tile, TileProfile{}, tile};
  return report;
}

using korvel_package::internal::ArrayMemberExtents;

// Runs the split on a copy that carries the padding the scan reads into.
inline bool split_tiles(const std::string& json, ArrayMemberExtents& out) {
  korvel_package::internal::PaddedBuffer buffer;
  if (!korvel_package::internal::copy_to_buffer(json, buffer)) return false;
  return korvel_package::internal::find_array_member({buffer.data(), buffer.size}, "tiles", out);
}

// A file read through a window far smaller than a tile, so that tiles
// straddle refills; whether it was read as it arrived or whole.
struct StreamedRead {
  korvel_package::Result<ProfileReport> result;
  bool streamed = false;
};

// A document in a file of its own, to be read through windows; removed with it.
class StreamFile {
 public:
  explicit StreamFile(const std::string& json) : path_(folder() + "/stream.json") {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << json;
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile() { std::remove(path_.c_str()); }

  // The file read through a window of `window_bytes`, on `threads` threads
  // (0 for the reader's default).
  StreamedRead read(std::size_t window_bytes = 64, unsigned threads = 0) const {
    StreamedRead read;
    korvel_package::ReadOptions options;
    options.threads = threads;
    read.result = korvel_package::internal::read_profile_file_windowed(path_, window_bytes, &read.streamed, options);
    // Messages name the file: give them the name the other reads use.
    if (read.result.error.rfind(path_, 0) == 0) read.result.error = "doc.json" + read.result.error.substr(path_.size());
    return read;
  }

 private:
  static const std::string& folder() {
    static const std::string made = korvel_test::make_temp_folder("profile_stream");
    return made;
  }

  std::string path_;
};

inline StreamedRead read_through_window(const std::string& json, std::size_t window_bytes = 64, unsigned threads = 0) {
  return StreamFile(json).read(window_bytes, threads);
}

// Every read of `json` gives the same report or the same message.
inline void expect_same_as_whole_document_read(const std::string& json) {
  const auto by_tile = korvel_package::parse_profile(json, "doc.json");
  const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
  EXPECT_EQ(by_tile.error, whole.error);
  EXPECT_TRUE(by_tile.value == whole.value);
  korvel_package::ReadOptions three_threads;
  three_threads.threads = 3;
  const auto concurrent = korvel_package::parse_profile(json, "doc.json", three_threads);
  EXPECT_EQ(concurrent.error, whole.error);
  EXPECT_TRUE(concurrent.value == whole.value);
  if (json.empty()) return;  // an empty file fails before any parse
  const StreamFile file(json);
  for (unsigned threads : {1u, 3u}) {
    const StreamedRead streamed = file.read(64, threads);
    EXPECT_EQ(streamed.result.error, whole.error) << threads << " threads";
    EXPECT_TRUE(streamed.result.value == whole.value) << threads << " threads";
  }
}

// Three tiles, the last one given, then `after` inside the top-level object.
inline std::string three_tiles(const std::string& last_tile, const std::string& after = "") {
  return "{\"version\":1,\"clock_hz\":5,\"tiles\":[\n"
         R"({"physical_tile":0,"samples":[]},)"
         "\n"
         R"({"physical_tile":1,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle"}}]},)"
         "\n" +
         last_tile + "\n]" + after + "}\n";
}

inline std::string tile_with_step(const std::string& step_members) {
  return R"({"physical_tile":2,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle")" + step_members +
         "}}]}";
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_PROFILE_DOCUMENTS_H_
