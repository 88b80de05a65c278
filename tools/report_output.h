// The command's renderings of query reports and calibration databases: JSON
// for scripts, aligned tables for people, CSV for spreadsheets.
//
// Each output record has one field table below; JSON, CSV and the table are
// all made from it, so a new field is added in one place. The writers that
// take a TextOutput write as they go, so a large result is never held whole
// as text.
#ifndef KORVEL_TOOLS_REPORT_OUTPUT_H_
#define KORVEL_TOOLS_REPORT_OUTPUT_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_writer.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"
#include "terminal_text.h"

namespace korvel_tool {

// One field's value as the writers see it.
using Dimensions = std::map<std::string, std::string>;
using FieldValue = std::variant<std::uint64_t, double, std::string_view, const Dimensions*,
                                const std::vector<korvel_profile::MetadataEntry>*>;

// How the table shows a field.
enum class TableStyle {
  Count,         // an integer, right-aligned
  Decimals,      // a fixed number of decimals, right-aligned
  Milliseconds,  // three decimals, "-" when the clock is unknown
  Text,          // left-aligned, escaped and cut to the cell width
  Hidden,        // not a table column (shown by another field)
};

template <class Record>
struct Field {
  std::string_view key;     // JSON member, CSV column and --columns word
  std::string_view header;  // table column heading
  TableStyle style;
  int decimals;             // for TableStyle::Decimals
  FieldValue (*value)(const Record&);
};

using GroupField = Field<korvel_profile::GroupSummary>;
using SampleField = Field<korvel_profile::SampleRecord>;
using MeasurementField = Field<korvel_profile::CalibrationMeasurement>;

// Every field in the record's declaration order.
extern const std::array<GroupField, 15> kGroupFields;
extern const std::array<SampleField, 9> kSampleFields;
extern const std::array<MeasurementField, 7> kMeasurementFields;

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
};

// The keys of `text`, a comma-separated list of group field keys, in the
// given order; an error message naming the unknown word otherwise.
std::optional<std::string> parse_group_columns(std::string_view text, std::vector<std::string_view>& columns);

// JSON of one record, for every command that writes these records.
void write_group_json(JsonWriter& json, const korvel_profile::GroupSummary& group);
void write_sample_json(JsonWriter& json, const korvel_profile::SampleRecord& sample);
void write_measurement_json(JsonWriter& json, const korvel_profile::CalibrationMeasurement& measurement);

// The report's fields in declaration order; at_offset is null when absent,
// dimensions an object in key order, metadata an array of {"name", "value"}.
void write_query_report_json(TextOutput& out, const korvel_profile::QueryReport& report);
std::string query_report_json(const korvel_profile::QueryReport& report);

// A header with the report's counts and span, one row per group, then the
// listed samples. Texts are escaped (printable) and cut to kTableCellWidth.
void write_query_report_table(TextOutput& out, const korvel_profile::QueryReport& report,
                              const korvel_profile::Query& query, const TableLayout& layout);
std::string query_report_table(const korvel_profile::QueryReport& report, const korvel_profile::Query& query,
                               const TableLayout& layout = {});

// One row per group (every dimension key in its own column) or one row per
// listed sample (metadata as a JSON array of {"name", "value"}), after a header row.
void write_groups_csv(TextOutput& out, const korvel_profile::QueryReport& report);
void write_samples_csv(TextOutput& out, const korvel_profile::QueryReport& report);
std::string query_report_csv(const korvel_profile::QueryReport& report);

// schema_version, target, build_id, clock_hz, measurements.
void write_calibration_json(TextOutput& out, const korvel_profile::CalibrationDatabase& database);
std::string calibration_json(const korvel_profile::CalibrationDatabase& database);

void write_calibration_table(TextOutput& out, const korvel_profile::CalibrationDatabase& database);
std::string calibration_table(const korvel_profile::CalibrationDatabase& database);

// "1 sample", "2 samples".
std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural);

// "1850 MHz", "1500000001 Hz", or "an unknown clock (0 Hz)".
std::string clock_text(std::uint64_t clock_hz);

// Pieces for the diff command, which shows samples and milliseconds alike.
// The table of listed samples, header row first, each text cut to 60 columns.
void append_samples_table(std::string& out, const std::vector<korvel_profile::SampleRecord>& samples);
// Milliseconds with three decimals, or six below 1 ms.
std::string milliseconds(double ms);
// A CSV field, quoted as RFC 4180 asks when it holds a comma, quote or line break.
std::string csv_field(std::string_view text);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_REPORT_OUTPUT_H_
