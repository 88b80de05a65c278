// The command's renderings of query reports and calibration databases: JSON
// for scripts, aligned tables for people, CSV for spreadsheets.
#ifndef KORVEL_TOOLS_REPORT_OUTPUT_H_
#define KORVEL_TOOLS_REPORT_OUTPUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/profile/calibration.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"
#include "json_writer.h"

namespace korvel_tool {

// The report's fields in declaration order; at_offset is null when absent,
// dimensions an object in key order, metadata an array of {"name", "value"}.
std::string query_report_json(const korvel_profile::QueryReport& report);

// A header with the report's counts and span, one row per group, then the
// listed samples. Control characters in texts are shown as \xNN escapes so a
// profile cannot drive the terminal.
std::string query_report_table(const korvel_profile::QueryReport& report, const korvel_profile::Query& query);

// One row per group after a header row; every dimension key gets its own column.
std::string query_report_csv(const korvel_profile::QueryReport& report);

// schema_version, target, build_id, clock_hz, measurements.
std::string calibration_json(const korvel_profile::CalibrationDatabase& database);

std::string calibration_table(const korvel_profile::CalibrationDatabase& database);

// `text` with control characters written as \xNN, for terminal output.
std::string printable(std::string_view text);

// Pieces of the renderings above, for other commands that show groups and
// samples the same way.

// One group as an object of query_report_json's "groups".
void write_group_json(JsonWriter& json, const korvel_profile::GroupSummary& group);
// One sample as an object of query_report_json's "samples".
void write_sample_json(JsonWriter& json, const korvel_profile::SampleRecord& sample);
// The table of listed samples, header row first.
void append_samples_table(std::string& out, const std::vector<korvel_profile::SampleRecord>& samples);
// Milliseconds with three decimals, or six below 1 ms.
std::string milliseconds(double ms);
// "1850 MHz", "1000001 Hz", or "an unknown clock (0 Hz)".
std::string clock_text(std::uint64_t clock_hz);
// A CSV field, quoted as RFC 4180 asks when it holds a comma, quote or line break.
std::string csv_field(std::string_view text);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_REPORT_OUTPUT_H_
