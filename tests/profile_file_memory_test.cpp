// What loading holds beyond the loaded columns, for ordinary profiles and
// for odd but valid shapes: minimal samples, tiny and empty tiles, many
// metadata entries, every tile warning, an escaped member name, a file cut
// short. Each is bounded by its columns plus a fixed part, so no shape costs
// a record, a text or a copy of the document per sample or tile.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/profile_warnings.h"
#include "support/peak_memory.h"

namespace {

namespace fs = std::filesystem;

// About `bytes` of JSON: a header, then tiles from `tile(i, out)` until the
// text is that long.
std::string profile_text(std::size_t bytes, const std::function<void(std::size_t, std::string&)>& tile) {
  std::string text = "{\"version\":1,\"clock_hz\":1000000000,\"tiles\":[\n";
  text.reserve(bytes + 4096);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    tile(i, text);
    text += '\n';
  }
  text += "]}\n";
  return text;
}

std::string minimal_samples(std::size_t bytes) {
  return profile_text(bytes, [](std::size_t i, std::string& out) {
    out += "{\"physical_tile\":" + std::to_string(i) + ",\"samples\":[";
    for (int s = 0; s < 1000; ++s) {
      if (s > 0) out += ',';
      out += "{\"start_cycle\":" + std::to_string(s * 10) + ",\"end_cycle\":" + std::to_string(s * 10 + 9) +
             ",\"step\":{\"kind\":\"idle\"}}";
    }
    out += "]}";
  });
}

std::string tiny_tiles(std::size_t bytes) {
  return profile_text(bytes, [](std::size_t i, std::string& out) {
    out += "{\"physical_tile\":" + std::to_string(i) +
           ",\"samples\":[{\"start_cycle\":10,\"end_cycle\":20,\"step\":{\"kind\":\"idle\"}}]}";
  });
}

std::string empty_tiles(std::size_t bytes) {
  return profile_text(bytes, [](std::size_t i, std::string& out) {
    out += "{\"physical_tile\":" + std::to_string(i) + ",\"samples\":[]}";
  });
}

std::string many_metadata(std::size_t bytes) {
  return profile_text(bytes, [](std::size_t i, std::string& out) {
    out += "{\"physical_tile\":" + std::to_string(i) + ",\"samples\":[";
    for (int s = 0; s < 20; ++s) {
      if (s > 0) out += ',';
      out += "{\"start_cycle\":" + std::to_string(s * 10) + ",\"end_cycle\":" + std::to_string(s * 10 + 9) +
             ",\"step\":{\"kind\":\"compute\",\"kernel\":\"k\",\"metadata\":[";
      for (int m = 0; m < 100; ++m) {
        if (m > 0) out += ',';
        out += "{\"name\":\"n" + std::to_string(m) + "\",\"value\":\"v" + std::to_string((s + m) % 7) + "\"}";
      }
      out += "]}}";
    }
    out += "]}";
  });
}

// One physical tile over and over, each with a sample that starts before the
// one before it and a sample longer than half the counter.
std::string every_warning(std::size_t bytes) {
  return profile_text(bytes, [](std::size_t, std::string& out) {
    out += "{\"physical_tile\":0,\"samples\":[{\"start_cycle\":100,\"end_cycle\":200,\"step\":{\"kind\":\"idle\"}},"
           "{\"start_cycle\":50,\"end_cycle\":3000000000,\"step\":{\"kind\":\"idle\"}}]}";
  });
}

std::string ordinary(std::size_t bytes) {
  // 64 tiles of 300 supersteps write about 23 MB.
  const auto supersteps = static_cast<std::uint32_t>(std::max<std::size_t>(1, bytes / 77'000));
  const auto report = korvel_package::generate_profile({.tile_count = 64, .superstep_count = supersteps});
  const fs::path path = fs::temp_directory_path() / ("korvel-memory-ordinary-" + std::to_string(::getpid()));
  EXPECT_TRUE(korvel_package::write_profile_file(report, path.string()).ok());
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  return text;
}

std::string escaped_member_name(std::size_t bytes) {
  std::string text = ordinary(bytes);
  const std::size_t at = text.find("\"version\"");
  if (at != std::string::npos) text.replace(at, 9, "\"versio\\u006e\"");
  return text;
}

TEST(ProfileFileMemory, OddShapesCostTheirColumnsAndAFixedPart) {
  if (const std::string why = korvel_test::peak_memory_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Columns grown in 2 MiB pages keep up to one such page touched past their
  // end while they grow; without them the bound below can be tight.
  (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  constexpr std::size_t kBytes = std::size_t{24} << 20;
  // The windows and the decoders' columns of one thread, and the dictionary.
  constexpr std::uint64_t kFixed = std::uint64_t{8} << 20;
  struct Case {
    std::string name;
    std::string (*make)(std::size_t);
    bool cut_short = false;
  };
  const Case cases[] = {
      {"ordinary", ordinary},
      {"minimal samples", minimal_samples},
      {"tiny tiles", tiny_tiles},
      {"empty tiles", empty_tiles},
      {"many metadata entries", many_metadata},
      {"every tile warns", every_warning},
      {"an escaped top-level member name", escaped_member_name},
      {"cut short", ordinary, true},
  };
  const fs::path path = fs::temp_directory_path() / ("korvel-memory-shape-" + std::to_string(::getpid()));
  korvel_package::ReadOptions options;
  options.threads = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.make(kBytes);
    std::uint64_t columns = 0;
    {
      // What the whole file's columns take, loaded once outside the measure.
      std::ofstream(path, std::ios::binary) << text;
      const auto whole = korvel_package::read_profile_columns(path.string(), options);
      ASSERT_TRUE(whole.ok()) << whole.error;
      columns = korvel_test::column_bytes(*whole.value);
    }
    if (c.cut_short) std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() * 6 / 10);
    const std::size_t file_bytes = static_cast<std::size_t>(fs::file_size(path));
    std::string().swap(text);
    bool loaded = false;
    const std::uint64_t held = korvel_test::bytes_held_while([&] {
      const auto read = korvel_package::read_profile_columns(path.string(), options);
      loaded = read.ok();
      // A query shows the warnings' counts and the first few of each.
      if (loaded) (void)korvel_profile::summarize_profile_warnings(*read.value, 10);
    });
    EXPECT_EQ(loaded, !c.cut_short);
    RecordProperty(c.name + " bytes held", std::to_string(held));
    RecordProperty(c.name + " column bytes", std::to_string(columns));
    EXPECT_LE(held, columns + columns / 8 + kFixed)
        << "held " << held << " bytes to load " << file_bytes << " bytes into " << columns << " bytes of columns";
  }
  fs::remove(path);
}

}  // namespace
