/*
 * Tests the output layer for query reports, comparisons and calibration data. It covers JSON
 * string escaping, shortest round-trip number text, the query report as JSON, CSV and a terminal
 * table, the streaming writers, table widths in display columns, the narrow diff table's sort
 * figure, and calibration JSON. Most tests build a small QueryReport with sample_report and check
 * the result two ways: by exact text, and by parsing it back with simdjson. Checking both pins the
 * format and the meaning. The streaming test runs each writer twice, once into a file-backed
 * TextOutput and once into one that keeps its text, and the two results must match byte for byte.
 */
#include "output/report_output.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>
#include <limits>
#include <optional>
#include <string>

#include "output/diff_output.h"
#include "output/json_writer.h"
#include "output/terminal_text.h"

namespace {

using korvel_output::append_json_string;
using korvel_output::json_double;

// Each case pairs an input with its exact escaped form, and parsing the output back must give the
// input again, so no escape loses a byte. DEL (0x7f) lies above the control range and stays raw,
// as does '/', which is not escaped.
TEST(JsonString, EscapesEveryControlCharacter) {
  struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x1b[31mred", R"("\u001b[31mred")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // UTF-8 passes through
      {"/", "\"/\""},
  };
  for (const auto& c : cases) {
    // The expected text names the failing case in the trace, because the inputs may be
    // unprintable.
    SCOPED_TRACE(c.expected);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.expected);
    // And a JSON parser reads the original text back.
    simdjson::dom::parser parser;
    std::string_view parsed;
    // ASSERT rather than EXPECT, since `parsed` is meaningless when the parse fails.
    ASSERT_EQ(parser.parse(out).get(parsed), simdjson::SUCCESS);
    EXPECT_EQ(parsed, c.text);
  }
  // Invalid UTF-8, say from a command-line argument, still gives valid JSON.
  std::string replaced;
  // 0xff can never start a UTF-8 sequence, so the writer must replace it rather than copy it.
  append_json_string(replaced, "bad \xff byte");
  simdjson::dom::parser parser;
  std::string_view parsed;
  ASSERT_EQ(parser.parse(replaced).get(parsed), simdjson::SUCCESS) << replaced;
  EXPECT_EQ(parsed, "bad \xef\xbf\xbd byte");

  // For every byte below 0x20, nothing between the opening and closing quote (indexes 1 to size-2)
  // may be a raw control byte, so each one must come out as an escape.
  for (int byte = 0; byte < 0x20; ++byte) {
    std::string out;
    append_json_string(out, std::string(1, static_cast<char>(byte)));
    for (std::size_t i = 1; i + 1 < out.size(); ++i) EXPECT_GE(static_cast<unsigned char>(out[i]), 0x20) << byte;
  }
}

// Each value must read back bit-exact through strtod and stay within 24 characters. The set mixes
// fractions with long expansions, small values needing an exponent, integers too large for 32
// bits, 1e300 and the smallest denormal.
TEST(JsonDouble, ShortestTextThatReadsBack) {
  const double values[] = {0.0, 1.0, 1.6666666666666667, 1.3333333333333333e-05, 6e-05, 0.0002, 111.11111111111111,
                           1.8, 4294967300.0, 1e300, std::numeric_limits<double>::denorm_min(), 0.1};
  for (const double value : values) {
    const std::string text = json_double(value);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
    // Dropping the last significant digit would no longer read back.
    EXPECT_LE(text.size(), 24u);
  }
  // 1.3333333333333333e-05 keeps its exponent form while 0.0002 stays plain. 30.0 loses its ".0",
  // and NaN becomes null because JSON has no NaN literal.
  EXPECT_EQ(json_double(1.3333333333333333e-05), "1.3333333333333333e-05");
  EXPECT_EQ(json_double(0.0002), "0.0002");
  EXPECT_EQ(json_double(30.0), "30");
  EXPECT_EQ(json_double(std::numeric_limits<double>::quiet_NaN()), "null");
}

// The shared fixture has two samples counted but only one kept, with one group. At 1.5e9 Hz a span
// of 20 cycles is 20 / 1.5e9 s = 1.333...e-5 ms, and the group's 10 cycles are 6.67e-6 ms. The
// group name carries a comma and a quote to exercise CSV and JSON quoting. from_offset is left
// unset, so its output is null.
korvel_profile::QueryReport sample_report() {
  korvel_profile::QueryReport report;
  report.clock_hz = 1500000000;
  report.tile_count = 1;
  report.sample_count = 2;
  report.matched_sample_count = 1;
  report.profile_span_cycles = 20;
  report.profile_span_ms = 1.3333333333333333e-05;
  report.at_offset = 12;
  report.to_offset = 30;
  korvel_profile::GroupSummary group;
  group.name = "add, \"fused\"";
  group.dimensions = {{"metadataKey", "block"}, {"metadataValue", "1"}};
  group.sample_count = 1;
  group.tile_count = 1;
  group.phase_count = 1;
  group.phase_cycles = 10;
  group.phase_ms = 6.666666666666667e-06;
  group.work_cycles = 10;
  group.average_active_tiles = 1.0;
  group.mean_cycles = 10.0;
  group.p50_cycles = group.p95_cycles = group.maximum_cycles = 10;
  group.first_offset = 10;
  group.last_offset = 20;
  report.groups.push_back(group);
  // The operation text ends in an escape byte (0x1b), which the JSON must escape and the table
  // must show as visible text.
  report.samples.push_back({9, 10, 10, 1, 0, "compute", "op\x1b", "add", {{"block", "1"}}});
  return report;
}

// Keys must appear exactly in the order listed and no others, and numbers must compare equal to
// the doubles and integers set in sample_report, which relies on round-trip number text.
TEST(QueryReportJson, FieldsInDeclarationOrderAndExactNumbers) {
  const std::string json = korvel_output::query_report_json(sample_report());
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  const char* order[] = {"clock_hz", "tile_count", "sample_count", "matched_sample_count", "profile_span_cycles",
                         "profile_span_ms", "at_offset", "from_offset", "to_offset", "groups", "samples"};
  std::size_t i = 0;
  // simdjson iterates object fields in document order. The ASSERT stops before `order` would be
  // indexed past its end when the output has extra keys.
  for (auto field : doc.get_object()) {
    ASSERT_LT(i, std::size(order));
    EXPECT_EQ(field.key, order[i++]);
  }
  EXPECT_EQ(i, std::size(order));
  EXPECT_EQ(double(doc["profile_span_ms"]), 1.3333333333333333e-05);
  EXPECT_EQ(std::uint64_t(doc["at_offset"]), 12u);
  EXPECT_TRUE(doc["from_offset"].is_null());
  EXPECT_EQ(std::uint64_t(doc["to_offset"]), 30u);
  EXPECT_EQ(std::string_view(doc["groups"].at(0)["name"]), "add, \"fused\"");
  EXPECT_EQ(std::string_view(doc["groups"].at(0)["dimensions"]["metadataKey"]), "block");
  EXPECT_EQ(std::string_view(doc["samples"].at(0)["operation"]), "op\x1b");
  EXPECT_EQ(std::string_view(doc["samples"].at(0)["metadata"].at(0)["value"]), "1");

  // An unset optional is written as null rather than omitted. The raw-text search also pins the
  // "key": value spacing.
  auto without_offset = sample_report();
  without_offset.at_offset.reset();
  EXPECT_NE(korvel_output::query_report_json(without_offset).find("\"at_offset\": null"), std::string::npos);
}

// Dimensions become their own columns right after name. The name is quoted, with its inner quotes
// doubled, because it holds a comma and a quote. average_active_tiles 1.0 prints as 1, and
// phase_ms uses the same shortest text as JSON.
TEST(QueryReportCsv, QuotesFieldsAndSpreadsDimensions) {
  const std::string csv = korvel_output::query_report_csv(sample_report());
  EXPECT_EQ(csv,
            "name,metadataKey,metadataValue,sample_count,tile_count,phase_count,phase_cycles,phase_ms,work_cycles,"
            "average_active_tiles,mean_cycles,p50_cycles,p95_cycles,maximum_cycles,first_offset,last_offset\n"
            "\"add, \"\"fused\"\"\",block,1,1,1,1,10,6.666666666666667e-06,10,1,10,10,10,10,10,20\n");
}

TEST(QueryReportTable, ShowsCountsAndKeepsControlCharactersOffTheTerminal) {
  korvel_profile::Query query;
  // A default Query is passed, so the table uses whatever defaults Query holds.
  const std::string table = korvel_output::query_report_table(sample_report(), query);
  EXPECT_NE(table.find("2 samples on 1 tile, 1 matched\nspan 20 cycles"), std::string::npos) << table;
  EXPECT_NE(table.find("running at offset 12 cycles"), std::string::npos);
  // The time range's line, for each way of giving it.
  struct Range {
    std::optional<std::uint64_t> from, to;
    std::string line;
  };
  // Each way of giving the range has its own wording. The unit agrees in number with the value: "1
  // cycle" but "30 cycles".
  for (const Range& range : {Range{std::nullopt, 30, "running before offset 30 cycles\n"},
                             Range{1, std::nullopt, "running at or after offset 1 cycle\n"},
                             Range{5, 30, "running within offsets [5, 30) cycles\n"}}) {
    auto report = sample_report();
    report.from_offset = range.from;
    report.to_offset = range.to;
    EXPECT_NE(korvel_output::query_report_table(report, query).find(range.line), std::string::npos) << range.line;
  }
  // sample_report sets only to_offset, so resetting it leaves no range at all, and no range line
  // may appear.
  auto no_range = sample_report();
  no_range.to_offset.reset();
  EXPECT_EQ(korvel_output::query_report_table(no_range, query).find("running before"), std::string::npos);
  // The escape byte is shown as the four characters \x1b, and no raw 0x1b reaches the table.
  EXPECT_NE(table.find("op\\x1b"), std::string::npos);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);

  // A default report has no samples, and the table says so instead of printing an empty listing.
  korvel_profile::QueryReport empty;
  EXPECT_NE(korvel_output::query_report_table(empty, query).find("no matching samples"), std::string::npos);
}

// 20000 samples and 5000 compared groups make every writer's text larger than three blocks. Each
// writer runs once into a file-backed TextOutput, which must flush as it goes, and once into a
// TextOutput with no file, which keeps everything in `text` for comparison.
TEST(ReportOutput, WritesAsItGoesWithoutHoldingTheWholeText) {
  korvel_profile::QueryReport report = sample_report();
  report.samples.assign(20000, report.samples.front());
  const korvel_profile::Query query;
  // A comparison of 5000 groups, each on both sides.
  korvel_profile::QueryComparison comparison;
  for (int i = 0; i < 5000; ++i) {
    korvel_profile::GroupComparison group;
    group.name = "group-" + std::to_string(i);
    group.base_group = report.groups.front();
    group.new_group = report.groups.front();
    comparison.groups.push_back(group);
  }
  const korvel_output::DiffSources sources{"base.json", "new.json"};
  using Writer = std::function<void(korvel_output::TextOutput&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"query json", [&](korvel_output::TextOutput& out) { korvel_output::write_query_report_json(out, report); }},
      {"query table",
       [&](korvel_output::TextOutput& out) { korvel_output::write_query_report_table(out, report, query, {}); }},
      {"query csv", [&](korvel_output::TextOutput& out) { korvel_output::write_samples_csv(out, report); }},
      {"diff json",
       [&](korvel_output::TextOutput& out) { korvel_output::write_comparison_json(out, comparison, sources); }},
      {"diff table",
       [&](korvel_output::TextOutput& out) {
         korvel_output::write_comparison_table(out, comparison, query, sources, false);
       }},
      {"diff wide table",
       [&](korvel_output::TextOutput& out) {
         korvel_output::write_comparison_table(out, comparison, query, sources, true);
       }},
      {"diff csv", [&](korvel_output::TextOutput& out) { korvel_output::write_comparison_csv(out, comparison); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    korvel_output::TextOutput out{file, {}};
    write(out);
    // The last partial block is still held until flush, so the file is incomplete before this
    // call.
    out.flush();
    korvel_output::TextOutput kept;
    write(kept);
    const std::string& whole = kept.text;
    // Without this size check a small output would pass the memory bound trivially.
    ASSERT_GT(whole.size(), 3 * korvel_output::TextOutput::kBlockSize);
    // A block and one record at most were held, and the file has it all.
    EXPECT_LT(out.most_held, korvel_output::TextOutput::kBlockSize + 2048);
    std::rewind(file);
    // One byte more than expected is read, so a file holding extra text shows up as a size
    // mismatch rather than being cut off.
    std::string written(whole.size() + 1, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    EXPECT_EQ(written, whole);
  }
}

// Lines of `text` from the `skip`th on, by display width.
std::vector<std::size_t> line_widths(const std::string& text, std::size_t skip) {
  // Widths come from display_width, not byte counts, so a CJK character and an ASCII letter are
  // weighed as they appear on a terminal. The first `skip` lines are passed over but still
  // consumed.
  std::vector<std::size_t> widths;
  std::size_t at = 0;
  for (std::size_t line = 0; at < text.size(); ++line) {
    const std::size_t end = text.find('\n', at);
    if (line >= skip) widths.push_back(korvel_output::display_width(text.substr(at, end - at)));
    at = end + 1;
  }
  return widths;
}

// The narrow calibration table must fit 80 columns from its fourth line on, even with a long
// multibyte kernel name. The wide table must keep that name whole.
TEST(Tables, FitEightyColumnsUnlessWideAndAlignOnDisplayColumns) {
  const std::string long_kernel = "\xe6\x95\xb0\xe6\x8d\xae-kernel-with-a-name-that-goes-on-and-on";
  korvel_profile::CalibrationDatabase db;
  db.measurements.push_back({{long_kernel, {{"block", "1"}, {"kernelClass", "Elementwise-and-more"}}}, 2, 10, 20, 30, 40});
  db.measurements.push_back({{"add", {{"block", "2"}}}, 2, 10, 20, 30, 40});
  for (const std::size_t width : line_widths(korvel_output::calibration_table(db), 3)) EXPECT_LE(width, 80u);
  EXPECT_NE(korvel_output::calibration_table(db, true).find(long_kernel), std::string::npos);

  // A group named in CJK (two columns a character) lines up with one in ASCII.
  korvel_profile::QueryComparison comparison;
  for (const std::string name : {"\xe6\x95\xb0\xe6\x8d\xae\xe5\xa4\x84\xe7\x90\x86", "abcdefgh"}) {
    korvel_profile::GroupComparison group;
    group.name = name;
    group.base_group = sample_report().groups.front();
    group.new_group = sample_report().groups.front();
    comparison.groups.push_back(group);
  }
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    const std::string table = korvel_output::comparison_table(comparison, {}, {"a.json", "b.json"}, wide);
    // After the 8 lines before the group table, 3 remain: the heading and the two group rows.
    const auto widths = line_widths(table, 8);  // the group table
    ASSERT_EQ(widths.size(), 3u) << table;
    // Both rows must have the same display width even though one name is multibyte, so padding is
    // counted in columns and not bytes.
    EXPECT_EQ(widths[1], widths[2]) << table;
  }
}

// The narrow diff table shows the figure the groups are sorted by, a real
// one with its decimals.
TEST(DiffTable, NarrowTableShowsTheSortFigure) {
  korvel_profile::QueryReport base, next;
  base.groups.resize(1);
  next.groups.resize(1);
  base.groups[0].name = next.groups[0].name = "k";
  base.groups[0].mean_cycles = 2.5;
  next.groups[0].mean_cycles = 3.75;
  base.groups[0].p50_cycles = 10;
  next.groups[0].p50_cycles = 7;
  next.groups[0].p95_cycles = 4;
  next.groups[0].maximum_cycles = 4;
  struct {
    korvel_profile::SortBy sort_by;
    const char* heading;
    std::vector<std::string> row;
  } cases[] = {
      {korvel_profile::SortBy::MeanCycles, "mean cycles per kernel", {"k", "2.5", "3.8", "+1.2", "+50.0%"}},
      {korvel_profile::SortBy::P50Cycles, "p50 cycles per kernel", {"k", "10", "7", "-3", "-30.0%"}},
      {korvel_profile::SortBy::P95Cycles, "p95 cycles per kernel", {"k", "0", "4", "+4", "-"}},
      {korvel_profile::SortBy::Name, "phase cycles per kernel, by name", {"k", "0", "0", "0", "-"}},
  };
  for (const auto& c : cases) {
    korvel_profile::Query query;
    query.sort_by = c.sort_by;
    // compare_reports builds the comparison with the same query, so the sort order and the figure
    // shown come from query.sort_by.
    const std::string table = korvel_output::comparison_table(korvel_profile::compare_reports(base, next, query),
                                                              query, {"a.json", "b.json"}, false);
    SCOPED_TRACE(table);
    EXPECT_NE(table.find(std::string("\n") + c.heading), std::string::npos);
    // The group's row is the only line starting with "k" followed by a space.
    const std::size_t row = table.find("\nk ");
    ASSERT_NE(row, std::string::npos);
    std::vector<std::string> cells;
    std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
    // The row is split on runs of spaces, which works because no expected cell contains a space.
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(line.find(' ', start), line.size());
      cells.push_back(line.substr(start, end - start));
      at = end;
    }
    EXPECT_EQ(cells, c.row);
  }
}

// clock_hz is UINT64_MAX and maximum_cycles is 2^32-1, so both must be written as exact integers,
// not through a double. build_id holds a newline that must survive escaping.
TEST(CalibrationJson, MeasurementsWithKeys) {
  korvel_profile::CalibrationDatabase db;
  db.target = "t";
  db.build_id = "b\n";
  db.clock_hz = 18446744073709551615ull;
  db.measurements.push_back({{"gemm", {{"block", "0"}}}, 2, 20, 20, 20, 4294967295u});
  const std::string json = korvel_output::calibration_json(db);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  EXPECT_EQ(std::uint64_t(doc["schema_version"]), 1u);
  EXPECT_EQ(std::string_view(doc["build_id"]), "b\n");
  EXPECT_EQ(std::uint64_t(doc["clock_hz"]), 18446744073709551615ull);
  auto m = doc["measurements"].at(0);
  EXPECT_EQ(std::string_view(m["key"]["kernel"]), "gemm");
  EXPECT_EQ(std::string_view(m["key"]["dimensions"]["block"]), "0");
  EXPECT_EQ(std::uint64_t(m["maximum_cycles"]), 4294967295u);
}

}  // namespace
