// The renderings of query reports and calibration databases: JSON for
// scripts, aligned tables for people, CSV for spreadsheets, all made from the
// field tables of fields.h. The writers that take a TextOutput write as they
// go, so a large result is never held whole as text.
#ifndef KORVEL_OUTPUT_REPORT_OUTPUT_H_
#define KORVEL_OUTPUT_REPORT_OUTPUT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/profile/calibration.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"
#include "output/fields.h"
#include "output/json_writer.h"
#include "output/terminal_text.h"
#include "output/text_output.h"

namespace korvel_output {

// The group table's columns when none are asked for: those that matter most,
// in a width that fits 80 columns.
inline constexpr std::array<std::string_view, 7> kDefaultGroupColumns = {
    "name", "sample_count", "phase_ms", "work_cycles", "p50_cycles", "p95_cycles", "maximum_cycles"};

// The longest a table cell grows, in display columns; longer texts are cut
// with "…". JSON and CSV keep full texts.
inline constexpr std::size_t kTableCellWidth = 60;
// The width a table is fitted to unless all columns are asked for.
inline constexpr std::size_t kTerminalWidth = 80;

// How the table is laid out.
struct TableLayout {
  // Group fields shown, by key ("name" always first); empty means the default.
  std::vector<std::string_view> group_columns;
  // Every column, one line per sample and no fitting to kTerminalWidth.
  bool wide = false;
  // The groups there were before the limit cut them; when above the groups
  // shown, a line under the table says how many more there are.
  std::uint64_t group_count = 0;
};

// "... and 24 more groups not shown\n" for `hidden` groups that a limit left
// out of a table.
std::string hidden_groups_line(std::uint64_t hidden);

// The keys of `text`, a comma-separated list of group field keys, in the
// given order; an error message naming the unknown word otherwise.
std::optional<std::string> parse_group_columns(std::string_view text, std::vector<std::string_view>& columns);

// JSON of one record, for every command that writes these records.
void write_group_json(JsonWriter& json, const korvel_profile::GroupSummary& group);
void write_sample_json(JsonWriter& json, const korvel_profile::SampleRecord& sample);
void write_measurement_json(JsonWriter& json, const korvel_profile::CalibrationMeasurement& measurement);
// The totals' members (kTotalsFields) into the open object.
void write_totals_members(JsonWriter& json, const korvel_profile::ReportTotals& totals);

// The report's fields in declaration order; at_offset, from_offset and
// to_offset are null when absent,
// dimensions an object in key order, metadata an array of {"name", "value"}.
void write_query_report_json(TextOutput& out, const korvel_profile::QueryReport& report);
std::string query_report_json(const korvel_profile::QueryReport& report);

// A header with the report's counts and span, one row per group, then the
// listed samples. Texts are escaped (printable) and cut to kTableCellWidth.
void write_query_report_table(TextOutput& out, const korvel_profile::QueryReport& report,
                              const korvel_profile::Query& query, const TableLayout& layout);
std::string query_report_table(const korvel_profile::QueryReport& report, const korvel_profile::Query& query,
                               const TableLayout& layout = {});

// The listed samples' table, header row first. Narrow (not `wide`), it fits
// kTerminalWidth and puts a sample's metadata on its own indented line below it.
void write_samples_table(TextOutput& out, const std::vector<korvel_profile::SampleRecord>& samples, bool wide);

// One row per group (every dimension key in its own column) or one row per
// listed sample (metadata as a JSON array of {"name", "value"}), after a header row.
void write_groups_csv(TextOutput& out, const korvel_profile::QueryReport& report);
void write_samples_csv(TextOutput& out, const korvel_profile::QueryReport& report);
std::string query_report_csv(const korvel_profile::QueryReport& report);

// schema_version, target, build_id, clock_hz, measurements.
void write_calibration_json(TextOutput& out, const korvel_profile::CalibrationDatabase& database);
std::string calibration_json(const korvel_profile::CalibrationDatabase& database);

// The database's facts, then one row per measurement, fitted to
// kTerminalWidth (kernel and dimensions cut) unless `wide`.
void write_calibration_table(TextOutput& out, const korvel_profile::CalibrationDatabase& database,
                             bool wide = false);
std::string calibration_table(const korvel_profile::CalibrationDatabase& database, bool wide = false);

// "1 sample", "2 samples".
std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural);

// "1850 MHz", "1500000001 Hz", or "an unknown clock (0 Hz)".
std::string clock_text(std::uint64_t clock_hz);

// A change in per cent as every table shows it: "+1.2%", "-0.5%", "0.0%"
// when it rounds to zero, "-" for none.
std::string change_percent_text(std::optional<double> percent);

// Milliseconds with three decimals, or six below 1 ms.
std::string milliseconds(double ms);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_REPORT_OUTPUT_H_
