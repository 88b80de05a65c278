/*
 * Tables of fields for group summaries, samples, calibration measurements and report totals. Each
 * entry pairs a key, a table header, a unit word, a value type, a table style and a decimal count
 * with an accessor that returns a FieldValue variant. Group entries may also carry a change
 * accessor, and four of them (phase, work, p50 and p95 cycles) a relative accessor as well; the
 * comparison output reads these. The helpers below render any FieldValue as JSON, as CSV or as a
 * table cell by checking which alternative it holds, making text printable for tables and quoting
 * it for CSV.
 */
#include "output/fields.h"

#include <fmt/format.h>

#include "output/terminal_text.h"

namespace korvel_output {

using korvel_profile::CalibrationMeasurement;
using korvel_profile::GroupChange;
using korvel_profile::GroupSummary;
using korvel_profile::ReportTotals;
using korvel_profile::SampleRecord;

namespace {

constexpr auto kCount = TableStyle::Count, kDecimals = TableStyle::Decimals, kMs = TableStyle::Milliseconds,
               kText = TableStyle::Text, kHidden = TableStyle::Hidden;
constexpr auto k32 = FieldType::Count32, k64 = FieldType::Count64, kReal = FieldType::Real;

// Unsigned 32-bit fields widen to the writers' one unsigned type.
FieldValue count(std::uint64_t value) { return value; }

}  // namespace

// clang-format off
const std::array<GroupField, 15> kGroupFields = {{
    {"name", "GROUP", "", FieldType::Text, kText, 0, [](const GroupSummary& g) -> FieldValue { return std::string_view(g.name); }},
    {"dimensions", "", "", FieldType::Dimensions, kHidden, 0, [](const GroupSummary& g) -> FieldValue { return &g.dimensions; }},
    {"sample_count", "SAMPLES", "samples", k64, kCount, 0, [](const GroupSummary& g) { return count(g.sample_count); },
     [](const GroupChange& c) -> FieldValue { return c.sample_count; }},
    {"tile_count", "TILES", "tiles", k64, kCount, 0, [](const GroupSummary& g) { return count(g.tile_count); },
     [](const GroupChange& c) -> FieldValue { return c.tile_count; }},
    {"phase_count", "PHASES", "phases", k64, kCount, 0, [](const GroupSummary& g) { return count(g.phase_count); },
     [](const GroupChange& c) -> FieldValue { return c.phase_count; }},
    {"phase_cycles", "PHASE CYCLES", "cycles", k64, kCount, 0, [](const GroupSummary& g) { return count(g.phase_cycles); },
     [](const GroupChange& c) -> FieldValue { return c.phase_cycles; }, [](const GroupChange& c) { return c.relative_phase_cycles; }},
    {"phase_ms", "PHASE MS", "ms", kReal, kMs, 3, [](const GroupSummary& g) -> FieldValue { return g.phase_ms; },
     [](const GroupChange& c) -> FieldValue { return c.phase_ms; }},
    {"work_cycles", "WORK CYCLES", "cycles", k64, kCount, 0, [](const GroupSummary& g) { return count(g.work_cycles); },
     [](const GroupChange& c) -> FieldValue { return c.work_cycles; }, [](const GroupChange& c) { return c.relative_work_cycles; }},
    {"average_active_tiles", "AVG TILES", "tiles", kReal, kDecimals, 2, [](const GroupSummary& g) -> FieldValue { return g.average_active_tiles; },
     [](const GroupChange& c) -> FieldValue { return c.average_active_tiles; }},
    {"mean_cycles", "MEAN CYCLES", "cycles", kReal, kDecimals, 1, [](const GroupSummary& g) -> FieldValue { return g.mean_cycles; },
     [](const GroupChange& c) -> FieldValue { return c.mean_cycles; }},
    {"p50_cycles", "P50", "cycles", k32, kCount, 0, [](const GroupSummary& g) { return count(g.p50_cycles); },
     [](const GroupChange& c) -> FieldValue { return c.p50_cycles; }, [](const GroupChange& c) { return c.relative_p50_cycles; }},
    {"p95_cycles", "P95", "cycles", k32, kCount, 0, [](const GroupSummary& g) { return count(g.p95_cycles); },
     [](const GroupChange& c) -> FieldValue { return c.p95_cycles; }, [](const GroupChange& c) { return c.relative_p95_cycles; }},
    {"maximum_cycles", "MAX", "cycles", k32, kCount, 0, [](const GroupSummary& g) { return count(g.maximum_cycles); },
     [](const GroupChange& c) -> FieldValue { return c.maximum_cycles; }},
    {"first_offset", "FIRST OFFSET", "cycles", k64, kCount, 0, [](const GroupSummary& g) { return count(g.first_offset); },
     [](const GroupChange& c) -> FieldValue { return c.first_offset; }},
    {"last_offset", "LAST OFFSET", "cycles", k64, kCount, 0, [](const GroupSummary& g) { return count(g.last_offset); },
     [](const GroupChange& c) -> FieldValue { return c.last_offset; }},
}};

// The 32-bit tile, duration, phase and epoch widen to uint64 through count(). Epoch has no header
// and the Hidden style, and metadata is held as a pointer that tables show as name=value pairs.
const std::array<SampleField, 9> kSampleFields = {{
    {"physical_tile", "TILE", "", k32, kCount, 0, [](const SampleRecord& s) { return count(s.physical_tile); }},
    {"offset", "OFFSET", "cycles", k64, kCount, 0, [](const SampleRecord& s) { return count(s.offset); }},
    {"duration", "DURATION", "cycles", k32, kCount, 0, [](const SampleRecord& s) { return count(s.duration); }},
    {"phase", "PHASE", "", k32, kCount, 0, [](const SampleRecord& s) { return count(s.phase); }},
    {"epoch", "", "", k32, kHidden, 0, [](const SampleRecord& s) { return count(s.epoch); }},
    {"kind", "KIND", "", FieldType::Text, kText, 0, [](const SampleRecord& s) -> FieldValue { return std::string_view(s.kind); }},
    {"operation", "OPERATION", "", FieldType::Text, kText, 0, [](const SampleRecord& s) -> FieldValue { return std::string_view(s.operation); }},
    {"kernel", "KERNEL", "", FieldType::Text, kText, 0, [](const SampleRecord& s) -> FieldValue { return std::string_view(s.kernel); }},
    {"metadata", "METADATA", "", FieldType::Metadata, kText, 0, [](const SampleRecord& s) -> FieldValue { return &s.metadata; }},
}};

// Measurement fields have no change accessors. Their dimensions use the Text style, so tables show
// them through pairs_text, whereas the group entry with the same key is Hidden.
const std::array<MeasurementField, 7> kMeasurementFields = {{
    {"kernel", "KERNEL", "", FieldType::Text, kText, 0, [](const CalibrationMeasurement& m) -> FieldValue { return std::string_view(m.key.kernel); }},
    {"dimensions", "DIMENSIONS", "", FieldType::Dimensions, kText, 0, [](const CalibrationMeasurement& m) -> FieldValue { return &m.key.dimensions; }},
    {"samples", "SAMPLES", "samples", k64, kCount, 0, [](const CalibrationMeasurement& m) { return count(m.samples); }},
    {"minimum_cycles", "MIN", "cycles", k32, kCount, 0, [](const CalibrationMeasurement& m) { return count(m.minimum_cycles); }},
    {"median_cycles", "MEDIAN", "cycles", k32, kCount, 0, [](const CalibrationMeasurement& m) { return count(m.median_cycles); }},
    {"p95_cycles", "P95", "cycles", k32, kCount, 0, [](const CalibrationMeasurement& m) { return count(m.p95_cycles); }},
    {"maximum_cycles", "MAX", "cycles", k32, kCount, 0, [](const CalibrationMeasurement& m) { return count(m.maximum_cycles); }},
}};

// profile_span_ms is the only real here, at 3 decimals; the diff totals table shows it through
// milliseconds() instead.
const std::array<TotalsField, 6> kTotalsFields = {{
    {"clock_hz", "CLOCK", "Hz", k64, kCount, 0, [](const ReportTotals& t) { return count(t.clock_hz); }},
    {"tile_count", "TILES", "tiles", k64, kCount, 0, [](const ReportTotals& t) { return count(t.tile_count); }},
    {"sample_count", "SAMPLES", "samples", k64, kCount, 0, [](const ReportTotals& t) { return count(t.sample_count); }},
    {"matched_sample_count", "MATCHED", "samples", k64, kCount, 0, [](const ReportTotals& t) { return count(t.matched_sample_count); }},
    {"profile_span_cycles", "SPAN CYCLES", "cycles", k64, kCount, 0, [](const ReportTotals& t) { return count(t.profile_span_cycles); }},
    {"profile_span_ms", "SPAN MS", "ms", kReal, kMs, 3, [](const ReportTotals& t) -> FieldValue { return t.profile_span_ms; }},
}};
// clang-format on

korvel_profile::ReportTotals totals_of(const korvel_profile::QueryReport& report) {
  // Aggregate initialization is positional, so this list must follow the order of ReportTotals'
  // members.
  return {report.clock_hz,          report.tile_count,         report.sample_count,
          report.matched_sample_count, report.profile_span_cycles, report.profile_span_ms};
}

void write_json_value(JsonWriter& json, const FieldValue& value) {
  // Each alternative maps to its JSON form: counts and signed changes become integers, reals
  // become numbers, text becomes a string and dimensions become an object keyed by name.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    json.number(*number);
  } else if (const auto* change = std::get_if<std::int64_t>(&value)) {
    json.number(*change);
  } else if (const auto* real = std::get_if<double>(&value)) {
    json.number(*real);
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    json.string(*text);
  } else if (const auto* dimensions = std::get_if<const Dimensions*>(&value)) {
    json.begin_object();
    for (const auto& [name, text] : **dimensions) {
      json.key(name);
      json.string(text);
    }
    json.end_object();
  } else {
    // Metadata is the only alternative left, and it is written as an array of {name, value}
    // objects in list order rather than as an object.
    json.begin_array();
    for (const auto& entry : *std::get<const Metadata*>(value)) {
      json.begin_object();
      json.key("name");
      json.string(entry.name);
      json.key("value");
      json.string(entry.value);
      json.end_object();
    }
    json.end_array();
  }
}

std::string csv_field(std::string_view text) {
  // Quoting is needed only for a comma, a double quote, CR or LF; any other text is returned
  // unchanged.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    // Each quote is doubled, so a"b becomes "a""b" once the outer quotes are added.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void write_csv_field(TextOutput& out, std::string_view text) {
  // The common unquoted case writes the view directly without building a string.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.write(text);
  } else {
    out.write(csv_field(text));
  }
}

void write_csv_value(TextOutput& out, const FieldValue& value) {
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    out.write(fmt::format("{}", *number));
  } else if (const auto* change = std::get_if<std::int64_t>(&value)) {
    out.write(fmt::format("{}", *change));
  } else if (const auto* real = std::get_if<double>(&value)) {
    // Reals use json_double, so CSV and JSON show the same number text.
    out.write(json_double(*real));
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    write_csv_field(out, *text);
  } else if (const auto* metadata = std::get_if<const Metadata*>(&value)) {
    // Metadata becomes compact JSON array text and then a CSV field. A non-empty array contains
    // quotes and is therefore always quoted, while an empty one is just [].
    std::string json = "[";
    for (const auto& entry : **metadata) {
      // A size above 1 means an entry already follows the opening bracket, so a separator is due.
      if (json.size() > 1) json += ',';
      json += "{\"name\":";
      append_json_string(json, entry.name);
      json += ",\"value\":";
      append_json_string(json, entry.value);
      json += '}';
    }
    json += ']';
    write_csv_field(out, json);
  }
}

std::string pairs_text(const Dimensions& dimensions) {
  // The pairs are name=value, separated by spaces, with both sides made printable; no entries give
  // an empty string.
  std::string text;
  for (const auto& [name, value] : dimensions) {
    if (!text.empty()) text += ' ';
    text += printable(name) + '=' + printable(value);
  }
  return text;
}

std::string pairs_text(const Metadata& metadata) {
  std::string text;
  for (const auto& entry : metadata) {
    if (!text.empty()) text += ' ';
    text += printable(entry.name) + '=' + printable(entry.value);
  }
  return text;
}

std::string table_cell(const FieldValue& value, TableStyle style, int decimals, bool clock_known) {
  // Integers print in full; only reals use the decimal count.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return fmt::format("{}", *number);
  if (const auto* change = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *change);
  if (const auto* real = std::get_if<double>(&value)) {
    // A millisecond real shows "-" when the clock is unknown; other reals use the fixed decimals.
    if (style == TableStyle::Milliseconds && !clock_known) return "-";
    return fmt::format("{:.{}f}", *real, decimals);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) return printable(*text);
  // Dimension and metadata cells are their name=value pairs, such as "a=1 b=2".
  if (const auto* dimensions = std::get_if<const Dimensions*>(&value)) return pairs_text(**dimensions);
  return pairs_text(*std::get<const Metadata*>(value));
}

}  // namespace korvel_output
