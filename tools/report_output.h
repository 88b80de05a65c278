// The command's renderings of query reports and calibration databases: JSON
// for scripts, aligned tables for people, CSV for spreadsheets.
#ifndef KORVEL_TOOLS_REPORT_OUTPUT_H_
#define KORVEL_TOOLS_REPORT_OUTPUT_H_

#include <string>
#include <string_view>

#include "korvel/profile/calibration.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"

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

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_REPORT_OUTPUT_H_
