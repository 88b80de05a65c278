// korvel-profile diff end to end: the example runs, the --fail-above gate, the
// JSON shape and the 80-column table.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_runner.h"

namespace {

namespace fs = std::filesystem;
using korvel_test::lines_of;
using korvel_test::CommandRun;
using korvel_test::read_file;
using korvel_test::write_file;

// The example profiles, named relative to the source tree; tests that read one directly go through
// source().
const std::string kBefore = "examples/profile.json";
const std::string kAfter = "examples/profile-after.json";

// Every call passes the same name, so all tests in this file share one scratch folder.
fs::path scratch() { return korvel_test::scratch_dir("korvel_diff_cli_test"); }

// stdin_text is fed to the command's standard input, which is how tests hand a profile to the "-"
// argument.
CommandRun run(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  return korvel_test::run_command(scratch(), args, stdin_text);
}

fs::path source(const std::string& relative) { return fs::path(KORVEL_SOURCE_DIR) / relative; }

using korvel_test::expect_golden;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "ab" followed by a
// three-byte character is 5 bytes, 2 of them continuations, so 3 columns.
std::size_t columns(std::string_view line) {
  std::size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Keys in document order, each followed by a space, so a comparison checks both which members
// there are and their order: {"a":1,"b":2} gives "a b ".
std::string keys_of(simdjson::dom::object object) {
  std::string keys;
  for (const auto field : object) keys += std::string(field.key) + ' ';
  return keys;
}

// A profile of one tile with compute steps of the given kernels and lengths.
std::string small_profile(std::uint64_t clock_hz, const std::vector<std::pair<std::string, std::uint32_t>>& steps) {
  // Steps are laid back to back from cycle 0: {{"x", 100}, {"y", 50}} puts x at 0–100 and y at
  // 100–150.
  std::string samples;
  std::uint32_t at = 0;
  for (const auto& [kernel, cycles] : steps) {
    // A comma goes only between sample objects, never before the first.
    if (!samples.empty()) samples += ',';
    samples += "{\"start_cycle\": " + std::to_string(at) + ", \"end_cycle\": " + std::to_string(at + cycles) +
               ", \"step\": {\"kind\": \"compute\", \"kernel\": \"" + kernel + "\"}}";
    at += cycles;
  }
  return "{\"clock_hz\": " + std::to_string(clock_hz) + ", \"tiles\": [{\"physical_tile\": 0, \"samples\": [" + samples +
         "]}]}";
}

// Each case's standard output must match its stored golden file byte for byte, with exit status 0
// and nothing on stderr.
TEST(DiffCli, GoldenOutputsOnTheExamples) {
  struct {
    std::string golden;
    std::vector<std::string> args;
  } cases[] = {
      {"diff-default.txt", {"diff", kBefore, kAfter}},
      {"diff-readme.txt", {"diff", kBefore, kAfter, "--kind", "compute", "--limit", "6"}},  // the README's example
      {"diff-kind.csv", {"diff", kBefore, kAfter, "--group-by", "kind", "--format", "csv"}},
      {"diff-wide.txt", {"diff", kBefore, kAfter, "--kind", "compute", "--sort-by", "samples", "--limit", "3", "--wide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_golden(c.golden, result.out);
  }
}

// The after example must be exactly what the generator makes with these options and seed 7.
TEST(DiffCli, TheSecondExampleIsReproducible) {
  const CommandRun generated = run({"generate", "--tile-count", "16", "--supersteps", "40", "--seed", "7", "--slow-kernel",
                                    "softmax", "--slow-percent", "150", "--add-kernel", "quantize-f8"});
  ASSERT_EQ(generated.status, 0) << generated.err;
  EXPECT_TRUE(generated.out == read_file(source(kAfter))) << "examples/profile-after.json is not what the generator makes";
}

// The same profile is given as a file and as "-" on standard input, under five groupings.
TEST(DiffCli, AProfileComparedWithItselfChangesNothing) {
  simdjson::dom::parser parser;
  for (const std::vector<std::string>& grouping :
       {std::vector<std::string>{}, {"--group-by", "kind"}, {"--group-by", "phase"}, {"--group-by", "tile"},
        {"--group-by", "metadata", "--metadata-key", "block"}}) {
    // --fail-above 0 makes any growth exit with 3, so status 0 shows that no group grew.
    std::vector<std::string> args{"diff", kBefore, "-", "--fail-above", "0", "--format", "json"};
    args.insert(args.end(), grouping.begin(), grouping.end());
    // The fixed arguments are 7; with a grouping added, args[8] is its value (kind, phase, tile or
    // metadata), otherwise the trace says kernel, the grouping used without --group-by.
    SCOPED_TRACE(args.size() > 7 ? args[8] : "kernel");
    const CommandRun result = run(args, read_file(source(kBefore)));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(result.out).get(doc), simdjson::SUCCESS);
    // A profile read from standard input is reported under the name "<stdin>".
    EXPECT_EQ(std::string_view(doc["new"]["file"]), "<stdin>");
    simdjson::dom::array groups;
    ASSERT_EQ(doc["groups"].get(groups), simdjson::SUCCESS);
    EXPECT_GT(groups.size(), 0u);
    for (const auto group : groups) {
      EXPECT_EQ(std::string_view(group["status"]), "both");
      // Comparing minified text checks every figure of the two sides at once.
      EXPECT_EQ(simdjson::minify(group["base"]), simdjson::minify(group["new"]));
      for (const auto field : simdjson::dom::object(group["change"])) {
        SCOPED_TRACE(std::string(field.key));
        if (field.value.is_null()) continue;  // a relative change from 0
        EXPECT_EQ(double(field.value), 0.0);
      }
    }
  }
  // The table says so too: no change other than 0 in any row.
  const CommandRun table = run({"diff", kBefore, kBefore, "--fail-above", "0"});
  // In the table no '+' and no " -" may appear, so every change prints unsigned.
  ASSERT_EQ(table.status, 0) << table.err;
  for (const auto& line : lines_of(table.out)) {
    EXPECT_EQ(line.find('+'), std::string::npos) << line;
    EXPECT_EQ(line.find(" -"), std::string::npos) << line;
  }
}

TEST(DiffCli, FailAboveGate) {
  struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> failing;      // group names on stderr
    std::vector<std::string> not_failing;  // names that must not be there
  } cases[] = {
      // softmax's median grew by half; quantize-f8 is new with a median of 2970.
      {"slowed and added kernel", {"--fail-above", "10"}, 3, {"softmax", "quantize-f8"}, {"gemm-f16"}},
      {"growth under the limit", {"--fail-above", "60"}, 3, {"quantize-f8"}, {"softmax"}},
      {"new group under the floor", {"--fail-above", "60", "--min-cycles", "5000"}, 0, {}, {"quantize-f8", "softmax"}},
      {"on p95", {"--fail-above", "49.5", "--on", "p95", "--min-cycles", "100000"}, 3, {"softmax"}, {"quantize-f8"}},
      {"on work cycles", {"--fail-above", "50.5", "--on", "work_cycles", "--kind", "compute", "--min-cycles", "2000000"}, 0, {},
       {"softmax"}},
      {"the limit only cuts what is shown", {"--fail-above", "10", "--limit", "0"}, 3, {"softmax", "quantize-f8"}, {}},
  };
  // Traces from the comment above: at 10, softmax's +50% and the new quantize-f8 both fail; at 60
  // softmax passes, but quantize-f8 still fails as a new group; with --min-cycles 5000 its median
  // of 2970 is under the floor, so nothing fails and the status is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"diff", kBefore, kAfter};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandRun result = run(args);
    // Status 3 means the gate tripped; the table is still written to stdout.
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_FALSE(result.out.empty());  // the comparison is written either way
    // A failing group is listed on stderr as two spaces, its name, a colon and a space; searching
    // for that form keeps a name merely mentioned elsewhere from counting.
    for (const auto& name : c.failing) EXPECT_NE(result.err.find("  " + name + ": "), std::string::npos) << result.err;
    for (const auto& name : c.not_failing) EXPECT_EQ(result.err.find("  " + name + ": "), std::string::npos) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(result.err, "");
    }
  }
  // Backwards, softmax got faster and quantize-f8 vanished: nothing fails.
  const CommandRun backwards = run({"diff", kAfter, kBefore, "--kind", "compute", "--fail-above", "0"});
  EXPECT_EQ(backwards.status, 0) << backwards.err;
  EXPECT_NE(backwards.out.find("gone"), std::string::npos);
}

TEST(DiffCli, JsonGroupsAreWrittenAsTheQueryWritesThem) {
  // The same filter options go to diff and to each query, so the two sides can be compared member
  // for member.
  const std::vector<std::string> query_args{"--kind", "compute", "--samples", "2"};
  std::vector<std::string> diff_args{"diff", kBefore, kAfter, "--format", "json"};
  diff_args.insert(diff_args.end(), query_args.begin(), query_args.end());
  const CommandRun diff = run(diff_args);
  ASSERT_EQ(diff.status, 0) << diff.err;

  // A simdjson parser reuses its document on the next parse, so the diff output and both query
  // outputs each need their own parser to stay readable together.
  simdjson::dom::parser diff_parser, before_parser, after_parser;
  simdjson::dom::element doc;
  ASSERT_EQ(diff_parser.parse(diff.out).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(keys_of(doc), "base new at_offset groups ");
  EXPECT_EQ(keys_of(doc["base"]),
            "file clock_hz tile_count sample_count matched_sample_count profile_span_cycles profile_span_ms samples ");

  // Each side against `query` of its own profile: totals, samples and groups.
  std::map<std::string, simdjson::dom::element> queried;
  for (const auto& [side, path, parser] : {std::tuple{"base", kBefore, &before_parser}, std::tuple{"new", kAfter, &after_parser}}) {
    std::vector<std::string> args{"query", path, "--format", "json"};
    args.insert(args.end(), query_args.begin(), query_args.end());
    const CommandRun query = run(args);
    ASSERT_EQ(query.status, 0) << query.err;
    // queried keeps each side's report for the group comparisons below.
    ASSERT_EQ(parser->parse(query.out).get(queried[side]), simdjson::SUCCESS);
    for (const char* field : {"clock_hz", "sample_count", "matched_sample_count", "profile_span_cycles", "samples"}) {
      EXPECT_EQ(simdjson::minify(doc[side][field]), simdjson::minify(queried[side][field])) << side << " " << field;
    }
  }
  // Returns "null" for a missing group; the test expects the diff to write null on the side that
  // lacks a group, as for quantize-f8's base.
  const auto group_named = [](simdjson::dom::element report, std::string_view name) -> std::string {
    for (const auto group : simdjson::dom::array(report["groups"])) {
      if (std::string_view(group["name"]) == name) return simdjson::minify(group);
    }
    return "null";
  };
  std::size_t count = 0;
  for (const auto group : simdjson::dom::array(doc["groups"])) {
    const std::string_view name = group["name"];
    SCOPED_TRACE(std::string(name));
    ++count;
    EXPECT_EQ(keys_of(group), "name dimensions status base new change ");
    EXPECT_EQ(simdjson::minify(group["base"]), group_named(queried["base"], name));
    EXPECT_EQ(simdjson::minify(group["new"]), group_named(queried["new"], name));
    const std::string_view status = group["status"];
    // quantize-f8 appears only in the after profile; every other compute kernel is in both.
    EXPECT_EQ(status, name == "quantize-f8" ? "only_new" : "both");
    EXPECT_EQ(keys_of(group["change"]),
              "sample_count tile_count phase_count phase_cycles phase_ms work_cycles average_active_tiles mean_cycles "
              "p50_cycles p95_cycles maximum_cycles first_offset last_offset relative_phase_cycles relative_work_cycles "
              "relative_p50_cycles relative_p95_cycles ");
    if (name == "softmax") {
      // softmax's p50 went from 2640 to 3960 cycles: a change of 1320, and 1320 / 2640 = 0.5
      // relative.
      EXPECT_EQ(int64_t(group["change"]["p50_cycles"]), 3960 - 2640);
      EXPECT_EQ(double(group["change"]["relative_p50_cycles"]), 0.5);
    }
  }
  // As many diff groups as the new side's query has, so no compute group here lies only in the
  // base.
  EXPECT_EQ(count, simdjson::dom::array(queried["new"]["groups"]).size());
}

TEST(DiffCli, TableFitsEightyColumnsUnlessWide) {
  const std::string long_name(120, 'k');
  write_file(scratch() / "long-a.json", small_profile(1'000'000'000, {{long_name, 100}, {"short", 50}}));
  // The long-named step grows from 100 to 4,000,000,000 cycles, so the figures are wide as well as
  // the name.
  write_file(scratch() / "long-b.json", small_profile(1'000'000'000, {{long_name, 4'000'000'000u}, {"short", 50}}));
  const std::string a = (scratch() / "long-a.json").string(), b = (scratch() / "long-b.json").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", kBefore, kAfter, "--group-by", "operation"},
        {"diff", kBefore, kAfter, "--group-by", "metadata", "--metadata-key", "kernelClass", "--sort-by", "work_cycles"},
        {"diff", a, b}}) {
    SCOPED_TRACE(args.back());
    const CommandRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = lines_of(result.out);
    // The totals rows carry the file names; the group rows must fit.
    for (std::size_t i = 3; i < lines.size(); ++i) EXPECT_LE(columns(lines[i]), 80u) << lines[i];
  }
  // Without --wide the 120-character name is cut: the whole name is absent, its first 20
  // characters and "..." are shown; --wide prints it whole.
  const CommandRun narrow = run({"diff", a, b});
  EXPECT_EQ(narrow.out.find(long_name), std::string::npos);
  EXPECT_NE(narrow.out.find(long_name.substr(0, 20)), std::string::npos);
  EXPECT_NE(narrow.out.find("..."), std::string::npos);
  const CommandRun wide = run({"diff", a, b, "--wide"});
  EXPECT_NE(wide.out.find(long_name), std::string::npos);
}

// 100 cycles at 1 GHz take 100 ns and 150 cycles at 2 GHz take 75 ns, a fall in time; compared in
// cycles the change is +50%, which the output must show along with the note.
TEST(DiffCli, DifferentClocksCompareInCycles) {
  write_file(scratch() / "clock-1ghz.json", small_profile(1'000'000'000, {{"add", 100}}));
  write_file(scratch() / "clock-2ghz.json", small_profile(2'000'000'000, {{"add", 150}}));
  const std::string a = (scratch() / "clock-1ghz.json").string(), b = (scratch() / "clock-2ghz.json").string();
  const CommandRun differ = run({"diff", a, b});
  ASSERT_EQ(differ.status, 0) << differ.err;
  EXPECT_NE(differ.out.find("the clocks differ: the profiles are compared in cycles"), std::string::npos) << differ.out;
  EXPECT_NE(differ.out.find("+50.0%"), std::string::npos) << differ.out;  // 100 -> 150 cycles
  // The same file on both sides has one clock, so the note must not appear.
  const CommandRun same = run({"diff", a, a});
  EXPECT_EQ(same.out.find("clocks differ"), std::string::npos) << same.out;
}

TEST(DiffCli, UsageAndInputErrors) {
  const std::string dir = scratch().string();
  struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> in_message;
  } cases[] = {
      {"one profile only", {"diff", kBefore}, {"NEW"}},
      {"both from stdin", {"diff", "-", "-"}, {"standard input"}},
      {"profile and query from stdin", {"diff", kBefore, "-", "--query", "-"}, {"standard input"}},
      {"missing new profile", {"diff", kBefore, dir + "/absent.json"}, {"absent.json"}},
      {"missing base profile", {"diff", dir + "/absent-base.json", kAfter}, {"absent-base.json"}},
      {"bad query option", {"diff", kBefore, kAfter, "--group-by", "kernels"}, {"--group-by", "kernels"}},
      {"bad percentage", {"diff", kBefore, kAfter, "--fail-above", "ten"}, {"--fail-above", "ten"}},
      {"percentage with a sign", {"diff", kBefore, kAfter, "--fail-above", "+5"}, {"--fail-above"}},
      {"bad figure", {"diff", kBefore, kAfter, "--fail-above", "5", "--on", "p99"}, {"--on", "p99"}},
      {"bad floor", {"diff", kBefore, kAfter, "--fail-above", "5", "--min-cycles", "-1"}, {"--min-cycles"}},
      {"--on without --fail-above", {"diff", kBefore, kAfter, "--on", "p95"}, {"--fail-above"}},
      {"--min-cycles without --fail-above", {"diff", kBefore, kAfter, "--min-cycles", "5"}, {"--fail-above"}},
  };
  // Every case is a usage or input error: status 2, nothing on stdout, and each listed fragment
  // somewhere in stderr; --on and --min-cycles are refused without --fail-above, and a signed
  // percentage is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    for (const auto& part : c.in_message) EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
  }
}

}  // namespace
