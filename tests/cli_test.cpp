// The korvel-profile command end to end: golden outputs on the bundled
// examples, exit statuses and messages for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_runner.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using korvel_test::CommandRun;
using korvel_test::read_file;
using korvel_test::shell_quote;
using korvel_test::write_file;

fs::path scratch() {
  static const fs::path dir = korvel_test::make_temp_folder("cli_test");
  return dir;
}

CommandRun run(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  return korvel_test::run_command(scratch(), args, stdin_text);
}

using korvel_test::expect_golden;

// The example profile is copied under another path so that calibrate receives two distinct files
// with identical contents, which the calibrate.json case passes together.
TEST(Cli, GoldenOutputsOnTheExamples) {
  const std::string copy_of_example = (korvel_test::scratch_dir("cli") / "profile-copy.json").string();
  std::filesystem::copy_file(std::filesystem::path(KORVEL_SOURCE_DIR) / "examples/profile.json", copy_of_example,
                             std::filesystem::copy_options::overwrite_existing);
  // Each case names its golden file, the arguments and the exact stderr expected; warning defaults
  // to empty, so a case that sets none must print nothing at all on stderr.
  struct {
    std::string golden;
    std::vector<std::string> args;
    std::string warning = {};
  } cases[] = {
      {"query-default.txt", {"query", "examples/profile.json"}},
      {"query-example.txt", {"query", "examples/profile.json", "--query", "examples/compute-by-tile.json"}},
      {"query-example.json", {"query", "examples/profile.json", "--query", "examples/compute-by-tile.json", "--format", "json"}},
      {"query-by-phase.csv", {"query", "examples/profile.json", "--group-by", "phase", "--limit", "5", "--format", "csv"}},
      {"query-metadata.txt",
       {"query", "examples/profile.json", "--group-by", "metadata", "--metadata-key", "kernelClass", "--kind", "compute",
        "--metadata", "block=3", "--metadata", "reason", "--samples", "3", "--sort-by", "name"}},
      {"query-at-offset.json",
       {"query", "examples/profile.json", "--at-offset", "100000", "--group-by", "kind", "--tiles", "0", "--tiles", "3",
        "--samples", "2", "--format", "json"}},
      {"query-phases.txt", {"query", "examples/profile.json", "--phases", "1", "--phases", "2", "--group-by", "tile", "--limit", "3"}},
      {"calibrate.txt", {"calibrate", "examples/profile.json", "--target", "demo", "--build-id", "example"}},
      // Two files of the same contents count twice (only the same file given twice is refused).
      {"calibrate.json",
       {"calibrate", "examples/profile.json", copy_of_example, "--target", "demo", "--build-id", "example", "--format", "json"}},
  };
  // Every case must exit 0 and print exactly its warning on stderr. Stdout is handed to
  // expect_golden with the case's golden file name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, c.warning);
    expect_golden(c.golden, result.out);
  }
}

// The same query file is run with and without --group-by and --limit on the command line, to show
// which settings the options replace and which survive.
TEST(Cli, OptionsOverrideTheQueryFile) {
  const CommandRun from_file = run({"query", "examples/profile.json", "--query", "examples/compute-by-tile.json", "--format", "json"});
  const CommandRun overridden = run({"query", "examples/profile.json", "--query", "examples/compute-by-tile.json", "--group-by",
                              "kernel", "--limit", "2", "--format", "json"});
  ASSERT_EQ(from_file.status, 0);
  ASSERT_EQ(overridden.status, 0);
  // The query file's tile grouping gives group names starting "tile ". Grouping by kernel on the
  // command line must remove every such name from the JSON.
  EXPECT_NE(from_file.out.find("\"name\": \"tile "), std::string::npos);
  EXPECT_EQ(overridden.out.find("\"name\": \"tile "), std::string::npos);
  // The file's kind filter still holds: the matched count is the same.
  const auto matched = [](const std::string& json) { return json.substr(json.find("\"matched_sample_count\""), 40); };
  EXPECT_EQ(matched(from_file.out), matched(overridden.out));
}

// Generates a 3-tile, 5-superstep profile with seed 9 into the scratch folder, then reads the same
// bytes back through standard input by passing "-" as the profile.
TEST(Cli, ReadsStandardInputAndGeneratesProfilesThatLoad) {
  const fs::path generated = scratch() / "generated.json";
  const CommandRun generate = run({"generate", "--tile-count", "3", "--supersteps", "5", "--seed", "9", "-o", generated.string()});
  ASSERT_EQ(generate.status, 0) << generate.err;
  const CommandRun from_stdin = run({"query", "-", "--group-by", "tile", "--format", "csv"}, read_file(generated));
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  // The highest tile of a 3-tile profile must appear as the first field of a CSV row.
  EXPECT_NE(from_stdin.out.find("tile 2,2,"), std::string::npos) << from_stdin.out;
  const CommandRun from_file = run({"query", generated.string(), "--group-by", "tile", "--format", "csv"});
  // The two runs differ only in where the profile comes from, so their outputs must be identical
  // byte for byte.
  EXPECT_EQ(from_file.out, from_stdin.out);
  // Without -o the profile goes to stdout. The same options and seed must reproduce the file
  // exactly, so generate is deterministic for a given seed.
  const CommandRun to_stdout = run({"generate", "--tile-count", "3", "--supersteps", "5", "--seed", "9"});
  EXPECT_EQ(to_stdout.out, read_file(generated));
}

// Fixtures for bad input: an empty file, JSON cut off inside a key, a misspelled step kind, two
// profiles whose clock_hz differ, and a query file with an unknown group_by word.
TEST(Cli, ExitStatusesAndMessages) {
  write_file(scratch() / "empty.json", "");
  write_file(scratch() / "truncated.json", "{\"clock_hz\": 1, \"tiles\": [{\"physical_tile\": 0, \"samp");
  write_file(scratch() / "bad-kind.json",
             R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"start_cycle": 0, "end_cycle": 1, "step": {"kind": "comptue"}}]}]})");
  write_file(scratch() / "clock-a.json", R"({"clock_hz": 1, "tiles": []})");
  write_file(scratch() / "clock-b.json", R"({"clock_hz": 2, "tiles": []})");
  write_file(scratch() / "bad-query.json", R"({"group_by": "kernels"})");
  const std::string dir = scratch().string();
  // Each case lists its expected exit status and the fragments that must appear somewhere in
  // stderr, such as the file name, the JSON path or the bad value.
  struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_message;
  } cases[] = {
      {"no subcommand", {}, 2, {}},
      {"unknown option", {"query", "examples/profile.json", "--colour"}, 2, {"--colour"}},
      {"missing profile argument", {"query"}, 2, {"PROFILE"}},
      {"missing file", {"query", dir + "/absent.json"}, 2, {"absent.json"}},
      {"directory", {"query", dir}, 2, {dir}},
      {"empty file", {"query", dir + "/empty.json"}, 2, {"empty.json"}},
      {"truncated JSON", {"query", dir + "/truncated.json"}, 2, {"truncated.json"}},
      {"bad step kind", {"query", dir + "/bad-kind.json"}, 2, {"bad-kind.json", "tiles[0].samples[0].step.kind", "comptue"}},
      {"bad query file", {"query", "examples/profile.json", "--query", dir + "/bad-query.json"}, 2, {"bad-query.json", "group_by", "kernels"}},
      {"bad group word", {"query", "examples/profile.json", "--group-by", "kernels"}, 2, {"--group-by", "kernels"}},
      {"negative tile", {"query", "examples/profile.json", "--tiles", "-1"}, 2, {"--tiles"}},
      {"tile out of range", {"query", "examples/profile.json", "--tiles", "4294967296"}, 2, {"--tiles", "4294967296"}},
      {"limit not a number", {"query", "examples/profile.json", "--limit", "ten"}, 2, {"--limit"}},
      {"bad format", {"query", "examples/profile.json", "--format", "xml"}, 2, {"xml"}},
      {"calibrate without target", {"calibrate", "examples/profile.json", "--build-id", "b"}, 2, {"--target"}},
      {"calibrate without profiles", {"calibrate", "--target", "t", "--build-id", "b"}, 2, {"at least one profile is required"}},
      {"calibrate mixed clocks", {"calibrate", dir + "/clock-a.json", dir + "/clock-b.json", "--target", "t", "--build-id", "b"}, 1,
       {"profile clock frequencies differ"}},
      {"calibrate bad file", {"calibrate", dir + "/bad-kind.json", "--target", "t", "--build-id", "b"}, 2, {"step.kind"}},
      {"both from stdin", {"query", "-", "--query", "-"}, 2, {"standard input"}},
  };
  // Every failing case must leave stdout empty and say something on stderr. Status 2 covers usage
  // and input errors; only the mixed-clocks case expects 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
    for (const auto& part : c.in_message) EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
  }
}

// Every write to /dev/full fails with "No space left on device". The command therefore goes
// through std::system, so that the shell can point stdout there and send stderr to a file. The
// test is skipped where /dev/full does not exist.
TEST(Cli, ReportsOutputThatCannotBeWritten) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "examples/profile.json"}, {"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b"},
        {"generate", "--tile-count", "2", "--supersteps", "2"}}) {
    SCOPED_TRACE(args[0]);
    std::string command = korvel_test::command_line(args);
    const fs::path err = scratch() / "stderr-full";
    command += " >/dev/full 2>" + shell_quote(err.string());
    // std::system returns a raw wait status, so WIFEXITED must hold before WEXITSTATUS can be
    // read. A write failure must give exit status 2 and name the system error.
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 2);
    EXPECT_NE(read_file(err).find("No space left on device"), std::string::npos) << read_file(err);
  }
}

// Top-level --help and each subcommand's --help must exit 0, print a usage text on stdout and
// leave stderr empty.
TEST(Cli, HelpOnEverySubcommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"query", "--help"}, {"calibrate", "--help"}, {"generate", "--help"}}) {
    // Bare --help has no subcommand, so its trace label is "top".
    SCOPED_TRACE(args.size() == 1 ? "top" : args[0]);
    const CommandRun result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
