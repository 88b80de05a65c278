// The fields of every record korvel writes, each listed once: its name (the
// JSON member, the CSV column, the --columns word and the Python column), its
// table heading, unit, type and precision, and how to read it from the record.
// JSON, CSV, the text tables, the HTML report and the Python frames are all
// made from these tables: a new figure is one new line here.
#ifndef KORVEL_OUTPUT_FIELDS_H_
#define KORVEL_OUTPUT_FIELDS_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/profile/calibration.h"
#include "korvel/profile/query_diff.h"
#include "korvel/profile/query_report.h"
#include "output/json_writer.h"
#include "output/text_output.h"

namespace korvel_output {

using Dimensions = std::map<std::string, std::string>;
using Metadata = std::vector<korvel_profile::MetadataEntry>;

// One field's value as the writers see it; the texts and lists point into the record.
using FieldValue = std::variant<std::uint64_t, std::int64_t, double, std::string_view, const Dimensions*,
                                const Metadata*>;

// The value's own type, for writers that keep it (Python's typed columns).
// Count32 and Count64 are both read as std::uint64_t.
enum class FieldType { Count32, Count64, Real, Text, Dimensions, Metadata };

// How a text table shows a field.
enum class TableStyle {
  Count,         // an integer, right-aligned
  Decimals,      // `decimals` decimals, right-aligned
  Milliseconds,  // three decimals in tables ("-" when the clock is unknown), six in the HTML report
  Text,          // left-aligned, escaped and cut to the cell width
  Hidden,        // not a table column (shown another way, e.g. dimensions in the group's name)
};

// A record with no comparison of its own.
struct NoChange {};

template <class Record, class Change = NoChange>
struct Field {
  std::string_view key;     // JSON member, CSV column, --columns word and Python column
  std::string_view header;  // table heading; the HTML report's is the same in lower case
  std::string_view unit;    // "cycles", "ms", "tiles", "samples", "phases", or "" for texts
  FieldType type;
  TableStyle style;
  int decimals;  // for TableStyle::Decimals
  FieldValue (*value)(const Record&);
  // For figures of a compared record: new minus base (std::int64_t or
  // double), and the relative change where it has one; null otherwise.
  FieldValue (*change)(const Change&) = nullptr;
  std::optional<double> (*relative)(const Change&) = nullptr;
};

using GroupField = Field<korvel_profile::GroupSummary, korvel_profile::GroupChange>;
using SampleField = Field<korvel_profile::SampleRecord>;
using MeasurementField = Field<korvel_profile::CalibrationMeasurement>;
using TotalsField = Field<korvel_profile::ReportTotals>;

// Every field in the record's declaration order. A group's figures (all but
// name and dimensions) each have a change; four have a relative change.
extern const std::array<GroupField, 15> kGroupFields;
// The table shows phase and epoch in one column, PHASE, as "phase/epoch".
extern const std::array<SampleField, 9> kSampleFields;
// JSON nests kernel and dimensions in a "key" object.
extern const std::array<MeasurementField, 7> kMeasurementFields;
// A report's whole-profile figures, as query and diff write them.
extern const std::array<TotalsField, 6> kTotalsFields;

// The field named `key`, or null.
template <class Record, class Change, std::size_t N>
const Field<Record, Change>* find_field(const std::array<Field<Record, Change>, N>& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// The totals of a query report, as a comparison keeps them.
korvel_profile::ReportTotals totals_of(const korvel_profile::QueryReport& report);

// ---- How each writer shows a value ----

// JSON: numbers exact, dimensions an object in key order, metadata an array
// of {"name", "value"}.
void write_json_value(JsonWriter& json, const FieldValue& value);

// Every field of `record` as members of the open object.
template <class Record, class Change, std::size_t N>
void write_json_fields(JsonWriter& json, const std::array<Field<Record, Change>, N>& fields, const Record& record) {
  for (const auto& field : fields) {
    json.key(field.key);
    write_json_value(json, field.value(record));
  }
}

// A CSV field, quoted as RFC 4180 asks when it holds a comma, quote or line break.
std::string csv_field(std::string_view text);
void write_csv_field(TextOutput& out, std::string_view text);
// A value in one CSV cell: numbers exact, metadata as compact JSON. A
// dimensions value writes nothing: CSV gives each dimension key a column.
void write_csv_value(TextOutput& out, const FieldValue& value);

// "name=value name=value", each text escaped for the terminal.
std::string pairs_text(const Dimensions& dimensions);
std::string pairs_text(const Metadata& metadata);

// A value's text-table cell, escaped but not yet cut; a Milliseconds field
// shows "-" when the clock is unknown.
std::string table_cell(const FieldValue& value, TableStyle style, int decimals, bool clock_known = true);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_FIELDS_H_
