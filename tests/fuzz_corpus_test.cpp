// Replays the reader fuzzers' seed corpora through the fuzzers' own checks, so
// every input kept in fuzz/corpus (crashes found included) stays a regression
// case of the ordinary build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "support/invariants.h"
#include "support/query_file_checks.h"
#if __has_include("korvel/profile/calibration_store.h")
#include "support/calibration_store_checks.h"
// Defined only when the calibration store header exists, so the calibration store test below is
// compiled only then.
#define KORVEL_HAVE_CALIBRATION_STORES 1
#endif

namespace {

namespace fs = std::filesystem;

// Lists the regular files of fuzz/corpus/<target> in the source tree; subfolders are skipped, and
// sorting fixes an order that directory_iterator leaves unspecified.
std::vector<fs::path> corpus(const char* target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(KORVEL_SOURCE_DIR) / "fuzz" / "corpus" / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, ProfileReaderInputsKeepTheReaderInvariants) {
  const auto files = corpus("fuzz_profile_reader");
  ASSERT_FALSE(files.empty());
  // Every window and query the fuzzer could pair with an input, not only those its size picks.
  std::vector<std::uint64_t> variants(korvel_test::kProfileFileVariants);
  // Fills variants with 0, 1, ..., kProfileFileVariants - 1.
  std::iota(variants.begin(), variants.end(), std::uint64_t{0});
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // An empty string means no invariant was broken for any variant.
    EXPECT_EQ(korvel_test::profile_file_violation(contents(file), variants), "");
  }
}

TEST(FuzzCorpus, QueryReaderInputsKeepTheReaderInvariants) {
  const auto files = corpus("fuzz_query_reader");
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(korvel_test::query_file_violation(contents(file)), "");
  }
}

#ifdef KORVEL_HAVE_CALIBRATION_STORES
TEST(FuzzCorpus, CalibrationStoreInputsKeepTheReaderInvariants) {
  const auto files = corpus("fuzz_calibration_store");
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(korvel_test::calibration_store_violation(contents(file)), "");
  }
  // The seeds that should read do, so the round trips are tried.
  for (const char* name : {"small_store.json", "merged_store.json", "odd_texts.json"}) {
    SCOPED_TRACE(name);
    const std::string json = contents(fs::path(KORVEL_SOURCE_DIR) / "fuzz/corpus/fuzz_calibration_store" / name);
    // These seeds must parse, so the checks above reach the round trips rather than stopping at a
    // parse error.
    EXPECT_TRUE(korvel_profile::parse_calibration_store(json, "seed").ok());
  }
  // The partial-bytes seed goes through parse_partial instead of the JSON store reader.
  const std::string bytes = contents(fs::path(KORVEL_SOURCE_DIR) / "fuzz/corpus/fuzz_calibration_store/partial_bytes.bin");
  EXPECT_TRUE(korvel_profile::parse_partial(bytes).ok());
}
#endif

// The seeds must reach past the parser, or the round trip goes untried.
TEST(FuzzCorpus, NamedSeedsReadOrFailAsTheirNamesSay) {
  const struct {
    const char* target;
    const char* file;
    bool reads;
  } seeds[] = {
      {"fuzz_profile_reader", "every_member.json", true},
      {"fuzz_profile_reader", "generated_small.json", true},
      {"fuzz_profile_reader", "header_example.json", true},
      {"fuzz_profile_reader", "bad_utf8_kernel.json", false},
      {"fuzz_profile_reader", "deep_nesting.json", false},
      {"fuzz_profile_reader", "truncated.json", false},
      {"fuzz_query_reader", "every_member.json", true},
      {"fuzz_query_reader", "all_null.json", true},
      {"fuzz_query_reader", "header_example.json", true},
      {"fuzz_query_reader", "unknown_word.json", false},
      {"fuzz_query_reader", "deep_nesting.json", false},
  };
  // Each seed must parse or fail as listed, so a seed meant to reach past the parser cannot
  // quietly start failing to read.
  for (const auto& seed : seeds) {
    SCOPED_TRACE(std::string(seed.target) + "/" + seed.file);
    const std::string json = contents(fs::path(KORVEL_SOURCE_DIR) / "fuzz" / "corpus" / seed.target / seed.file);
    // A missing seed reads as an empty string, so this catches a renamed or deleted file.
    ASSERT_FALSE(json.empty());
    // The target's folder decides whether the profile reader or the query reader is used.
    if (std::string_view(seed.target) == "fuzz_profile_reader") {
      EXPECT_EQ(korvel_package::parse_profile(json, "seed").ok(), seed.reads);
    } else {
      EXPECT_EQ(korvel_profile::parse_query(json, "seed").ok(), seed.reads);
    }
  }
}

}  // namespace
