// korvel-profile calibrate -o and calibration merge|lookup|diff|show end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_runner.h"

namespace {

namespace fs = std::filesystem;

using korvel_test::CommandRun;
using korvel_test::read_file;
using korvel_test::write_file;

// Every command runs in this folder, and every file the tests read or write lives here.
fs::path scratch() { return korvel_test::scratch_dir("korvel_calibration_store_cli_test"); }

// Runs the command in the scratch folder, so that file names stay short.
CommandRun run(const std::vector<std::string>& args) { return korvel_test::run_command(scratch(), args, {}, scratch()); }

// Three small generated profiles of one build, made once.
void make_profiles() {
  // The function-local static runs the lambda once per process, so later tests reuse the three
  // generated profiles and the copied example.
  static const bool made = [] {
    for (const char* seed : {"1", "2", "3"}) {
      // Seeds 1 to 3 give p1.json, p2.json and p3.json, each with 4 tiles and 30 supersteps.
      const CommandRun generated = run({"generate", "--tile-count", "4", "--supersteps", "30", "--seed", seed, "-o",
                                        std::string("p") + seed + ".json"});
      EXPECT_EQ(generated.status, 0) << generated.err;
    }
    // overwrite_existing lets reruns copy over a file left by an earlier run.
    fs::copy_file(fs::path(KORVEL_SOURCE_DIR) / "examples/profile.json", scratch() / "example.json",
                  fs::copy_options::overwrite_existing);
    return true;
  }();
  (void)made;
}

// Used where a command must succeed; the result is still returned so output can be checked.
CommandRun ok(const std::vector<std::string>& args) {
  CommandRun result = run(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return result;
}

TEST(CalibrationStoreCli, CalibrateMergeAndShowAgreeWithCalibratingEverything) {
  make_profiles();
  const std::vector<std::string> build = {"--target", "t", "--build-id", "b"};
  // Every call adds the same --target t --build-id b, so all stores made here can be merged with
  // each other.
  const auto calibrate = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "calibrate");
    args.insert(args.end(), build.begin(), build.end());
    return ok(args);
  };
  // Calibrating all three profiles without -o gives the JSON that every store's show output must
  // reproduce.
  const std::string direct = calibrate({"p1.json", "p2.json", "p3.json", "--format", "json"}).out;
  // The stores cover different groupings, single and multiple inputs, and different --jobs values.
  calibrate({"p1.json", "p2.json", "-o", "s12.json", "--jobs", "2"});
  calibrate({"p3.json", "-o", "s3.json"});
  calibrate({"p1.json", "-o", "s1.json"});
  calibrate({"p2.json", "p3.json", "-o", "s23.json", "--jobs", "1"});
  calibrate({"p1.json", "p2.json", "p3.json", "-o", "s123.json", "--jobs", "3"});

  // m1 merges {p1, p2} with {p3}; m2 merges {p2, p3} with {p1}, so its sources come in a different
  // order.
  ok({"calibration", "merge", "s12.json", "s3.json", "-o", "m1.json"});
  ok({"calibration", "merge", "s23.json", "s1.json", "-o", "m2.json"});
  for (const char* store : {"m1.json", "m2.json", "s123.json"}) {
    SCOPED_TRACE(store);
    EXPECT_EQ(ok({"calibration", "show", store, "--format", "json"}).out, direct);
  }
  // The measurements of a merge are those of the store of all, whatever the
  // grouping; the sources keep the inputs' order.
  const auto measurements = [](const std::string& store) { return store.substr(store.find("\"measurements\"")); };
  EXPECT_EQ(measurements(read_file(scratch() / "m1.json")), measurements(read_file(scratch() / "s123.json")));
  EXPECT_EQ(measurements(read_file(scratch() / "m2.json")), measurements(read_file(scratch() / "s123.json")));
  // m1's inputs come in the order p1, p2, p3, the same as s123, so the whole file must match byte
  // for byte.
  EXPECT_EQ(read_file(scratch() / "m1.json"), read_file(scratch() / "s123.json"));

  // Without -o the output is as before; the table form of show matches too.
  EXPECT_EQ(ok({"calibration", "show", "s123.json"}).out, calibrate({"p1.json", "p2.json", "p3.json"}).out);
}

TEST(CalibrationStoreCli, LookupDiffAndMergeStatusesAndMessages) {
  make_profiles();
  // "two" differs from "one" only in build id, and "target" only in target, so each merge error
  // below has one cause.
  ok({"calibrate", "example.json", "--target", "demo", "--build-id", "one", "-o", "one.json"});
  ok({"calibrate", "p1.json", "--target", "demo", "--build-id", "two", "-o", "two.json"});
  ok({"calibrate", "p2.json", "--target", "other", "--build-id", "one", "-o", "target.json"});
  // The target field is a number here, which the "broken store" case expects to be rejected.
  write_file(scratch() / "broken.json", "{\"format\": \"korvel-calibration\", \"format_version\": 1, \"target\": 7}");

  const CommandRun exact = ok({"calibration", "lookup", "one.json", "--kernel", "gemm-f16", "--dimension", "block=0",
                               "--dimension", "kernelClass=Gemm"});
  EXPECT_EQ(exact.out.substr(0, exact.out.find('\n')), "gemm-f16 block=0 kernelClass=Gemm: exact match");
  // This row of the table for the exact key includes the median 9090 used in the clock diff below.
  EXPECT_NE(exact.out.find("     33  6840    9090  10800  11250\n"), std::string::npos) << exact.out;
  // With no dimensions given, the lookup falls back to pooling every gemm-f32 key.
  const CommandRun pooled = ok({"calibration", "lookup", "one.json", "--kernel", "gemm-f32", "--format", "json"});
  EXPECT_NE(pooled.out.find("\"match\": \"fallback\""), std::string::npos) << pooled.out;
  EXPECT_NE(pooled.out.find("\"pooled_key_count\": 6"), std::string::npos) << pooled.out;
  // 3 + 4 + 32 + 3 + 16 + 7 samples of the six gemm-f32 keys.
  EXPECT_NE(pooled.out.find("\"samples\": 65"), std::string::npos) << pooled.out;

  // run rather than ok, since a key growing past the 0% gate must end with status 3.
  const CommandRun gated = run({"calibration", "diff", "one.json", "two.json", "--fail-above", "0"});
  EXPECT_EQ(gated.status, 3) << gated.err;
  EXPECT_NE(gated.out.find("base: build \"one\""), std::string::npos) << gated.out;
  EXPECT_NE(gated.err.find("grew by more than 0%:\nkorvel-profile:   "), std::string::npos) << gated.err;
  // Every key that failed is listed, with its medians and change.
  EXPECT_NE(gated.err.find(": median "), std::string::npos) << gated.err;
  EXPECT_NE(gated.err.find(" cycles (+"), std::string::npos) << gated.err;
  // A store compared with itself has no growth, so even a 0% gate writes nothing to stderr.
  EXPECT_EQ(ok({"calibration", "diff", "one.json", "one.json", "--fail-above", "0", "--format", "json"}).err, "");
  // One gemm-f16 sample of 9000 cycles at 1000 Hz, with the same dimensions as the exact lookup
  // above.
  write_file(scratch() / "slow-clock.json",
             R"({"clock_hz": 1000, "tiles": [{"physical_tile": 0, "samples": [)"
             R"({"start_cycle": 0, "end_cycle": 9000, "step": {"kind": "compute", "kernel": "gemm-f16",)"
             R"( "metadata": [{"name": "block", "value": "0"}, {"name": "kernelClass", "value": "Gemm"}]}}]}]})");
  ok({"calibrate", "slow-clock.json", "--target", "demo", "--build-id", "one", "-o", "slow.json"});
  const CommandRun clocks = ok({"calibration", "diff", "one.json", "slow.json", "--format", "json"});
  EXPECT_NE(clocks.out.find("\"clocks_differ\": true"), std::string::npos) << clocks.out;
  // Medians are compared in cycles despite the clocks: 9000 - 9090 = -90.
  EXPECT_NE(clocks.out.find("\"median_change_cycles\": -90"), std::string::npos) << clocks.out;  // 9090 -> 9000
  EXPECT_NE(ok({"calibration", "diff", "one.json", "slow.json"}).out.find("the clocks differ: compared in cycles"),
            std::string::npos);
  EXPECT_EQ(run({"calibration", "merge", "one.json", "slow.json", "-o", "x.json"}).err,
            "korvel-profile: one.json and slow.json have different clocks (1850000000 Hz and 1000 Hz)\n");
  // A minimum sample count this high leaves no key to compare.
  const CommandRun thin = ok({"calibration", "diff", "one.json", "two.json", "--min-samples", "1000000"});
  EXPECT_NE(thin.out.find("no keys to compare"), std::string::npos) << thin.out;

  // Status 1 marks a failed lookup or merge, and 2 marks bad arguments or unreadable input. Each
  // case must print nothing on stdout and a stderr holding every listed fragment.
  struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_message;
  } cases[] = {
      {"no measurement", {"calibration", "lookup", "one.json", "--kernel", "absent"}, 1, {"no measurement for kernel absent"}},
      {"no pooled key", {"calibration", "lookup", "one.json", "--kernel", "gemm-f16", "--dimension", "block=99"}, 1,
       {"no measurement for kernel gemm-f16 with block=99"}},
      {"dimension without value", {"calibration", "lookup", "one.json", "--kernel", "k", "--dimension", "block"}, 2,
       {"--dimension", "NAME=VALUE"}},
      {"dimension twice", {"calibration", "lookup", "one.json", "--kernel", "k", "--dimension", "a=1", "--dimension", "a=2"},
       2, {"\"a\" given twice"}},
      {"merge build ids", {"calibration", "merge", "one.json", "two.json", "-o", "x.json"}, 1,
       {"one.json and two.json have different build ids"}},
      {"merge targets", {"calibration", "merge", "one.json", "target.json", "-o", "x.json"}, 1,
       {"one.json and target.json have different targets"}},
      {"merge a profile twice", {"calibration", "merge", "one.json", "one.json", "-o", "x.json"}, 1,
       {"one.json and one.json both hold the profile with fingerprint xxh3-128:"}},
      {"broken store", {"calibration", "show", "broken.json"}, 2, {"broken.json: target: expected a string, got 7"}},
      {"missing store", {"calibration", "diff", "one.json", "absent.json"}, 2, {"absent.json"}},
      {"profile twice into a store", {"calibrate", "p1.json", "p1.json", "--target", "t", "--build-id", "b", "-o", "x.json"}, 2,
       {"p1.json is given more than once; a profile may be counted only once"}},
      {"store from stdin", {"calibrate", "-", "--target", "t", "--build-id", "b", "-o", "x.json"}, 2, {"standard input"}},
      {"no subcommand", {"calibration"}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
    for (const auto& part : c.in_message) EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
  }
  // None of the failing cases may leave x.json behind.
  EXPECT_FALSE(fs::exists(scratch() / "x.json"));
}

// calibrate -o and calibration merge -o write through the command's one
// output writer: what is at the path stays what it is.
TEST(CalibrationStoreCli, StoresAreWrittenWhereThePathPoints) {
  make_profiles();
  ok({"calibrate", "p1.json", "--target", "t", "--build-id", "b", "-o", "s1.json"});
  const std::string expected = read_file(scratch() / "s1.json");
  write_file(scratch() / "private.json", "old");
  // The 0600 mode must survive both rewrites.
  ASSERT_EQ(chmod((scratch() / "private.json").c_str(), 0600), 0);
  write_file(scratch() / "real.json", "old");
  // Removing the link from an earlier run keeps create_symlink from failing.
  fs::remove(scratch() / "via-link.json");
  // The relative link target resolves inside the scratch folder, so writes through the link land
  // in real.json.
  fs::create_symlink("real.json", scratch() / "via-link.json");
  // Each target is written by calibrate and then by merge. Merging s1.json alone must write the
  // same store as calibrating p1.json, as the checks below show.
  for (const std::string target : {"/dev/null", "private.json", "via-link.json"}) {
    for (const bool merge : {false, true}) {
      SCOPED_TRACE(target + (merge ? " by merge" : " by calibrate"));
      if (merge) {
        ok({"calibration", "merge", "s1.json", "-o", target});
      } else {
        ok({"calibrate", "p1.json", "--target", "t", "--build-id", "b", "-o", target});
      }
    }
  }
  // Writing to /dev/null must leave it a device, not a regular file.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  struct stat status {};
  ASSERT_EQ(stat((scratch() / "private.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(scratch() / "private.json"), expected);
  EXPECT_TRUE(fs::is_symlink(scratch() / "via-link.json"));
  EXPECT_EQ(read_file(scratch() / "real.json"), expected);
  // No leftover file with ".tmp-" in its name may remain in the folder after the writes.
  for (const auto& entry : fs::directory_iterator(scratch())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
