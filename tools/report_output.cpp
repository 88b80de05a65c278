/*
 * Turns query reports and calibration databases into JSON, CSV and aligned text tables, and
 * supplies a few helpers for the diff command. Three field tables list each record's columns once,
 * as a key, a table header, a style, a decimal count and an accessor returning a FieldValue
 * variant. The JSON, CSV and table writers walk these tables, so an array's order is the order of
 * the JSON members and CSV columns. Hidden fields appear in JSON and CSV but never as a table
 * column. Text tables come from write_table, which measures every row in one pass and writes them
 * in a second.
 */
#include "report_output.h"

#include "text_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

namespace korvel_tool {

using korvel_profile::CalibrationDatabase;
using korvel_profile::CalibrationMeasurement;
using korvel_profile::GroupSummary;
using korvel_profile::MetadataEntry;
using korvel_profile::QueryReport;
using korvel_profile::SampleRecord;

namespace {

// Short aliases used by the field tables below.
constexpr TableStyle kCount = TableStyle::Count, kDecimals = TableStyle::Decimals, kMs = TableStyle::Milliseconds,
                     kText = TableStyle::Text, kHidden = TableStyle::Hidden;

// Unsigned 32-bit fields widen to the writers' one integer type.
FieldValue count(std::uint64_t value) { return value; }

}  // namespace

// Entry 0 must stay "name", because write_group_table always puts kGroupFields[0] first.
// "dimensions" is hidden from tables; group CSV expands it into one column per dimension key.
const std::array<GroupField, 15> kGroupFields = {{
    {"name", "GROUP", kText, 0, [](const GroupSummary& g) -> FieldValue { return std::string_view(g.name); }},
    {"dimensions", "", kHidden, 0, [](const GroupSummary& g) -> FieldValue { return &g.dimensions; }},
    {"sample_count", "SAMPLES", kCount, 0, [](const GroupSummary& g) { return count(g.sample_count); }},
    {"tile_count", "TILES", kCount, 0, [](const GroupSummary& g) { return count(g.tile_count); }},
    {"phase_count", "PHASES", kCount, 0, [](const GroupSummary& g) { return count(g.phase_count); }},
    {"phase_cycles", "PHASE CYCLES", kCount, 0, [](const GroupSummary& g) { return count(g.phase_cycles); }},
    {"phase_ms", "PHASE MS", kMs, 3, [](const GroupSummary& g) -> FieldValue { return g.phase_ms; }},
    {"work_cycles", "WORK CYCLES", kCount, 0, [](const GroupSummary& g) { return count(g.work_cycles); }},
    {"average_active_tiles", "AVG TILES", kDecimals, 2,
     [](const GroupSummary& g) -> FieldValue { return g.average_active_tiles; }},
    {"mean_cycles", "MEAN CYCLES", kDecimals, 1, [](const GroupSummary& g) -> FieldValue { return g.mean_cycles; }},
    {"p50_cycles", "P50", kCount, 0, [](const GroupSummary& g) { return count(g.p50_cycles); }},
    {"p95_cycles", "P95", kCount, 0, [](const GroupSummary& g) { return count(g.p95_cycles); }},
    {"maximum_cycles", "MAX", kCount, 0, [](const GroupSummary& g) { return count(g.maximum_cycles); }},
    {"first_offset", "FIRST OFFSET", kCount, 0, [](const GroupSummary& g) { return count(g.first_offset); }},
    {"last_offset", "LAST OFFSET", kCount, 0, [](const GroupSummary& g) { return count(g.last_offset); }},
}};

// The table shows phase and epoch in one column, PHASE, as "phase/epoch".
const std::array<SampleField, 9> kSampleFields = {{
    {"physical_tile", "TILE", kCount, 0, [](const SampleRecord& s) { return count(s.physical_tile); }},
    {"offset", "OFFSET", kCount, 0, [](const SampleRecord& s) { return count(s.offset); }},
    {"duration", "DURATION", kCount, 0, [](const SampleRecord& s) { return count(s.duration); }},
    {"phase", "PHASE", kCount, 0, [](const SampleRecord& s) { return count(s.phase); }},
    {"epoch", "", kHidden, 0, [](const SampleRecord& s) { return count(s.epoch); }},
    {"kind", "KIND", kText, 0, [](const SampleRecord& s) -> FieldValue { return std::string_view(s.kind); }},
    {"operation", "OPERATION", kText, 0,
     [](const SampleRecord& s) -> FieldValue { return std::string_view(s.operation); }},
    {"kernel", "KERNEL", kText, 0, [](const SampleRecord& s) -> FieldValue { return std::string_view(s.kernel); }},
    {"metadata", "METADATA", kText, 0, [](const SampleRecord& s) -> FieldValue { return &s.metadata; }},
}};

// JSON nests kernel and dimensions in a "key" object.
const std::array<MeasurementField, 7> kMeasurementFields = {{
    {"kernel", "KERNEL", kText, 0,
     [](const CalibrationMeasurement& m) -> FieldValue { return std::string_view(m.key.kernel); }},
    {"dimensions", "DIMENSIONS", kText, 0,
     [](const CalibrationMeasurement& m) -> FieldValue { return &m.key.dimensions; }},
    {"samples", "SAMPLES", kCount, 0, [](const CalibrationMeasurement& m) { return count(m.samples); }},
    {"minimum_cycles", "MIN", kCount, 0, [](const CalibrationMeasurement& m) { return count(m.minimum_cycles); }},
    {"median_cycles", "MEDIAN", kCount, 0, [](const CalibrationMeasurement& m) { return count(m.median_cycles); }},
    {"p95_cycles", "P95", kCount, 0, [](const CalibrationMeasurement& m) { return count(m.p95_cycles); }},
    {"maximum_cycles", "MAX", kCount, 0, [](const CalibrationMeasurement& m) { return count(m.maximum_cycles); }},
}};

namespace {

using Metadata = std::vector<MetadataEntry>;

// ---- JSON ----

void write_json_value(JsonWriter& json, const FieldValue& value) {
  // Tries the variant's alternatives in turn. Anything that is not a number, text or dimensions is
  // treated as metadata.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    json.number(*number);
  } else if (const auto* real = std::get_if<double>(&value)) {
    json.number(*real);
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    json.string(*text);
  } else if (const auto* dimensions = std::get_if<const Dimensions*>(&value)) {
    json.begin_object();
    // Dimensions become one JSON object of name to text.
    for (const auto& [name, text] : **dimensions) {
      json.key(name);
      json.string(text);
    }
    json.end_object();
  } else {
    json.begin_array();
    // Metadata becomes an array of {"name", "value"} objects.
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

template <class Record, std::size_t N>
void write_json_fields(JsonWriter& json, const std::array<Field<Record>, N>& fields, const Record& record) {
  // Keys are written in field-table order.
  for (const auto& field : fields) {
    json.key(field.key);
    write_json_value(json, field.value(record));
  }
}

// ---- CSV ----

// RFC 4180: quote a field that holds a comma, quote or line break.
void write_csv_field(TextOutput& out, std::string_view text) {
  // Text without a comma, quote, CR or LF is written bare.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.write(text);
    return;
  }
  std::string quoted = "\"";
  for (const char c : text) {
    // Each quote is doubled inside the quotes: a"b,c becomes "a""b,c".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  out.write(quoted);
}

// A value in one CSV cell: numbers exact, metadata as compact JSON.
void write_csv_value(TextOutput& out, const FieldValue& value) {
  // A Dimensions value has no branch here and writes nothing; groups CSV expands dimensions
  // itself.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    out.write(fmt::format("{}", *number));
  } else if (const auto* real = std::get_if<double>(&value)) {
    out.write(json_double(*real));
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    write_csv_field(out, *text);
  } else if (const auto* metadata = std::get_if<const Metadata*>(&value)) {
    // Metadata becomes one compact JSON array, then is CSV-quoted as a whole, since it holds
    // commas and quotes.
    std::string json = "[";
    for (const auto& entry : **metadata) {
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

// ---- Tables ----

std::string join_pairs(const Dimensions& dimensions) {
  // Pairs are joined as "name=value" with single spaces, both sides passed through printable.
  std::string text;
  for (const auto& [name, value] : dimensions) {
    if (!text.empty()) text += ' ';
    text += printable(name) + '=' + printable(value);
  }
  return text;
}

std::string join_pairs(const Metadata& metadata) {
  std::string text;
  for (const auto& entry : metadata) {
    if (!text.empty()) text += ' ';
    text += printable(entry.name) + '=' + printable(entry.value);
  }
  return text;
}

// A field's table cell: escaped, not yet cut.
std::string table_cell(const FieldValue& value, TableStyle style, int decimals, bool clock_known) {
  // Integers print in full. Doubles print with the field's decimals; with 2 decimals, 1.5 prints
  // as "1.50".
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return fmt::format("{}", *number);
  if (const auto* real = std::get_if<double>(&value)) {
    // Milliseconds mean nothing without a clock rate, so a 0 Hz report shows "-".
    if (style == TableStyle::Milliseconds && !clock_known) return "-";
    return fmt::format("{:.{}f}", *real, decimals);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) return printable(*text);
  if (const auto* dimensions = std::get_if<const Dimensions*>(&value)) return join_pairs(**dimensions);
  return join_pairs(*std::get<const Metadata*>(value));
}

struct Column {
  std::string_view header;
  bool left_aligned = false;
  // Only a flexible column shrinks when a line is too long.
  bool flexible = false;  // gives up width so that a line fits the terminal
};

// Narrowest a flexible column gets when fitting a line.
constexpr std::size_t kFlexibleMinimum = 16;

// Writes aligned rows of `records` in two passes over them, the first for the
// widths, so that no row is kept: `cells` fills a row's escaped texts, and
// `after_row`, when set, gives a further line under a row.
template <class Record>
void write_table(TextOutput& out, const std::vector<Column>& columns, const std::vector<Record>& records,
                 const std::function<void(const Record&, std::vector<std::string>&)>& cells,
                 std::optional<std::size_t> line_width,
                 const std::function<std::string(const Record&)>& after_row = {}) {
  // First pass: each column is as wide as its header or its widest cell, and a cell counts at most
  // kTableCellWidth. `cells` is called again in the second pass, so it must give the same texts
  // both times.
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = display_width(columns[c].header);
  std::vector<std::string> row;
  for (const auto& record : records) {
    row.clear();
    cells(record, row);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      widths[c] = std::max(widths[c], std::min(kTableCellWidth, display_width(row[c])));
    }
  }
  if (line_width) {
    // Total line width is the column widths plus two spaces between each pair of neighbouring
    // columns.
    std::size_t total = 2 * (columns.size() - 1);
    for (const auto width : widths) total += width;
    for (std::size_t c = 0; c < columns.size() && total > *line_width; ++c) {
      if (!columns[c].flexible) continue;
      // The floor is the larger of the header width and the width capped at 16, so a column
      // already under 16 keeps its width. Example: total 110 against a line width of 80 with a
      // flexible column of 40: it gives min(30, 24) = 24, ends at 16, and the line stays at 86 if
      // no other column can shrink.
      const std::size_t floor = std::max(display_width(columns[c].header), std::min(widths[c], kFlexibleMinimum));
      const std::size_t give = std::min(total - *line_width, widths[c] - floor);
      widths[c] -= give;
      total -= give;
    }
  }

  const auto write_row = [&](const std::vector<std::string>& texts) {
    std::string line;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Cells wider than their column are cut. Right-aligned columns pad on the left and
      // left-aligned ones on the right.
      const std::string cell = cut_to_width(texts[c], widths[c]);
      const std::size_t pad = widths[c] - display_width(cell);
      if (c > 0) line += "  ";
      if (!columns[c].left_aligned) line.append(pad, ' ');
      line += cell;
      if (columns[c].left_aligned) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    out.write(line);
  };
  std::vector<std::string> headers;
  for (const auto& column : columns) headers.emplace_back(column.header);
  write_row(headers);
  for (const auto& record : records) {
    row.clear();
    cells(record, row);
    write_row(row);
    if (after_row) {
      const std::string extra = after_row(record);
      // A row's extra line is written only when after_row returns non-empty text.
      if (!extra.empty()) out.write(extra + '\n');
    }
  }
}

std::string milliseconds_text(double ms, std::uint64_t clock_hz) {
  // "-" without a clock rate; otherwise three decimals.
  return clock_hz == 0 ? "-" : fmt::format("{:.3f}", ms);
}

template <class Record, std::size_t N>
const Field<Record>* find_field(const std::array<Field<Record>, N>& fields, std::string_view key) {
  for (const auto& field : fields) {
    // Null when no field has the key.
    if (field.key == key) return &field;
  }
  return nullptr;
}

void write_group_table(TextOutput& out, const QueryReport& report, const TableLayout& layout) {
  std::vector<const GroupField*> shown;
  // Wide shows every non-hidden field and skips width fitting.
  if (layout.wide) {
    for (const auto& field : kGroupFields) {
      if (field.style != TableStyle::Hidden) shown.push_back(&field);
    }
  } else {
    // Each key must name a field in kGroupFields, because the pointer find_field returns is
    // dereferenced below. "name" is always first and is skipped when listed again.
    const auto& keys = layout.group_columns.empty()
                           ? std::vector<std::string_view>(kDefaultGroupColumns.begin(), kDefaultGroupColumns.end())
                           : layout.group_columns;
    shown.push_back(&kGroupFields[0]);
    for (const auto key : keys) {
      if (key != "name") shown.push_back(find_field(kGroupFields, key));
    }
  }
  std::vector<Column> columns;
  for (const auto* field : shown) {
    // Text columns are left-aligned; only the GROUP column is flexible.
    columns.push_back({field->header, field->style == TableStyle::Text, field->key == "name"});
  }
  // Reports with a 0 Hz clock show "-" in the PHASE MS column.
  const bool clock_known = report.clock_hz != 0;
  write_table<GroupSummary>(
      out, columns, report.groups,
      [&](const GroupSummary& group, std::vector<std::string>& row) {
        for (const auto* field : shown) {
          row.push_back(table_cell(field->value(group), field->style, field->decimals, clock_known));
        }
      },
      layout.wide ? std::nullopt : std::optional<std::size_t>(kTerminalWidth));
}

void write_sample_table(TextOutput& out, const QueryReport& report, const TableLayout& layout) {
  // Narrow, a sample's metadata goes on its own indented line below it.
  constexpr std::string_view kIndent = "    ";
  std::vector<const SampleField*> shown;
  for (const auto& field : kSampleFields) {
    if (field.style == TableStyle::Hidden) continue;
    // When narrow, the metadata column is left out and shown under each row instead.
    if (field.key == "metadata" && !layout.wide) continue;
    shown.push_back(&field);
  }
  std::vector<Column> columns;
  for (const auto* field : shown) {
    columns.push_back({field->header, field->style == TableStyle::Text, field->key == "operation"});
  }
  std::function<std::string(const SampleRecord&)> metadata_line;
  if (!layout.wide) {
    metadata_line = [&](const SampleRecord& sample) -> std::string {
      if (sample.metadata.empty()) return {};
      // The metadata line is cut to the terminal width less the four-space indent.
      return std::string(kIndent) + cut_to_width(join_pairs(sample.metadata), kTerminalWidth - kIndent.size());
    };
  }
  write_table<SampleRecord>(
      out, columns, report.samples,
      [&](const SampleRecord& sample, std::vector<std::string>& row) {
        for (const auto* field : shown) {
          // PHASE shows "phase/epoch", since epoch is hidden; phase 3, epoch 1 shows "3/1".
          if (field->key == "phase") {
            row.push_back(fmt::format("{}/{}", sample.phase, sample.epoch));
          } else {
            // Sample fields have no milliseconds style, so the clock flag is simply true.
            row.push_back(table_cell(field->value(sample), field->style, field->decimals, true));
          }
        }
      },
      layout.wide ? std::nullopt : std::optional<std::size_t>(kTerminalWidth), metadata_line);
}

}  // namespace

std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural) {
  // The singular is used only for exactly 1: "1 sample", "0 samples".
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

std::string clock_text(std::uint64_t clock_hz) {
  // A clock of 0 Hz means the rate is unknown.
  if (clock_hz == 0) return "an unknown clock (0 Hz)";
  // Whole megahertz are shortened: 400000000 gives "400 MHz", while 1500000 gives "1500000 Hz".
  if (clock_hz % 1'000'000 == 0) return fmt::format("{} MHz", clock_hz / 1'000'000);
  return fmt::format("{} Hz", clock_hz);
}

// Splits a comma-separated list of group column keys into `columns`, returning an error message or
// nullopt. The stored view is the table's key, not the input word, so it does not point into
// `text`.
std::optional<std::string> parse_group_columns(std::string_view text, std::vector<std::string_view>& columns) {
  columns.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    const GroupField* field = find_field(kGroupFields, word);
    // An empty word fails too, so "" and "name," are errors. Hidden keys are refused, and the
    // message lists the non-hidden keys. Repeated keys are accepted.
    if (field == nullptr || field->style == TableStyle::Hidden) {
      std::string known;
      for (const auto& f : kGroupFields) {
        if (f.style == TableStyle::Hidden) continue;
        if (!known.empty()) known += ", ";
        known += f.key;
      }
      return fmt::format("unknown column \"{}\"; the columns are {}", printable(word), known);
    }
    columns.push_back(field->key);
    // The last word, the one with no comma after it, ends the list.
    if (comma == std::string_view::npos) return std::nullopt;
    text.remove_prefix(comma + 1);
  }
}

void write_group_json(JsonWriter& json, const GroupSummary& group) {
  json.begin_object();
  write_json_fields(json, kGroupFields, group);
  json.end_object();
}

void write_sample_json(JsonWriter& json, const SampleRecord& sample) {
  json.begin_object();
  write_json_fields(json, kSampleFields, sample);
  json.end_object();
}

void write_measurement_json(JsonWriter& json, const CalibrationMeasurement& measurement) {
  json.begin_object();
  json.key("key");
  json.begin_object();
  // Kernel and dimensions go inside a nested "key" object; the remaining fields follow at top
  // level.
  for (const auto& field : kMeasurementFields) {
    if (field.key != "kernel" && field.key != "dimensions") continue;
    json.key(field.key);
    write_json_value(json, field.value(measurement));
  }
  json.end_object();
  for (const auto& field : kMeasurementFields) {
    if (field.key == "kernel" || field.key == "dimensions") continue;
    json.key(field.key);
    write_json_value(json, field.value(measurement));
  }
  json.end_object();
}

void write_query_report_json(TextOutput& out, const QueryReport& report) {
  JsonWriter json(out);
  json.begin_object();
  json.key("clock_hz");
  json.number(report.clock_hz);
  json.key("tile_count");
  json.number(report.tile_count);
  json.key("sample_count");
  json.number(report.sample_count);
  json.key("matched_sample_count");
  json.number(report.matched_sample_count);
  json.key("profile_span_cycles");
  json.number(report.profile_span_cycles);
  json.key("profile_span_ms");
  json.number(report.profile_span_ms);
  json.key("at_offset");
  // at_offset is written as null when the report has none.
  if (report.at_offset) {
    json.number(*report.at_offset);
  } else {
    json.null();
  }
  json.key("groups");
  json.begin_array();
  for (const auto& group : report.groups) write_group_json(json, group);
  json.end_array();
  json.key("samples");
  json.begin_array();
  for (const auto& sample : report.samples) write_sample_json(json, sample);
  json.end_array();
  json.end_object();
}

std::string query_report_json(const QueryReport& report) {
  TextOutput out;
  write_query_report_json(out, report);
  return std::move(out.text);
}

void write_query_report_table(TextOutput& out, const QueryReport& report, const korvel_profile::Query& query,
                              const TableLayout& layout) {
  // Header example: "1200 samples on 64 tiles, 30 matched" and then the span, in cycles,
  // milliseconds when the clock is known, and the clock rate.
  std::string head = fmt::format("{} on {}, {} matched\nspan {}", count_of(report.sample_count, "sample", "samples"),
                                 count_of(report.tile_count, "tile", "tiles"), report.matched_sample_count,
                                 count_of(report.profile_span_cycles, "cycle", "cycles"));
  if (report.clock_hz != 0) head += fmt::format(" = {} ms", milliseconds_text(report.profile_span_ms, report.clock_hz));
  head += fmt::format(" at {}\n", clock_text(report.clock_hz));
  out.write(head);
  if (report.at_offset) out.write(fmt::format("running at offset {}\n", count_of(*report.at_offset, "cycle", "cycles")));
  if (query.group_by == korvel_profile::GroupBy::Metadata) {
    out.write(fmt::format("grouped by metadata \"{}\"\n", printable(query.metadata_key.value_or(""))));
  }
  out.write("\n");

  if (report.groups.empty()) {
    // An empty group list means either nothing matched or a limit of 0 hid every group; the report
    // says which.
    if (report.matched_sample_count == 0) {
      out.write("no matching samples\n");
    } else {
      out.write(fmt::format("no group shown: the limit is 0 ({} matched)\n",
                            count_of(report.matched_sample_count, "sample", "samples")));
    }
  } else {
    write_group_table(out, report, layout);
  }

  if (!report.samples.empty()) {
    out.write(fmt::format("\nlongest {}\n", count_of(report.samples.size(), "sample", "samples")));
    write_sample_table(out, report, layout);
  }
}

std::string query_report_table(const QueryReport& report, const korvel_profile::Query& query,
                               const TableLayout& layout) {
  TextOutput out;
  write_query_report_table(out, report, query, layout);
  return std::move(out.text);
}

void write_groups_csv(TextOutput& out, const QueryReport& report) {
  // std::set gives the union of dimension names over all groups, in sorted order, used as the CSV
  // column order.
  std::set<std::string> dimension_keys;
  for (const auto& g : report.groups) {
    for (const auto& [name, value] : g.dimensions) dimension_keys.insert(name);
  }
  // Every dimension key gets its own column in place of "dimensions".
  const auto write_header = [&] {
    bool first = true;
    for (const auto& field : kGroupFields) {
      if (field.key == "dimensions") {
        for (const auto& name : dimension_keys) {
          // The comma before each dimension column is written unconditionally, because "name"
          // always comes first.
          out.write(",");
          write_csv_field(out, name);
        }
        continue;
      }
      if (!first) out.write(",");
      first = false;
      out.write(field.key);
    }
    out.write("\n");
  };
  write_header();
  for (const auto& group : report.groups) {
    bool first = true;
    for (const auto& field : kGroupFields) {
      const FieldValue value = field.value(group);
      if (const auto* dimensions = std::get_if<const Dimensions*>(&value)) {
        for (const auto& name : dimension_keys) {
          out.write(",");
          const auto found = (*dimensions)->find(name);
          // A group lacking a dimension gets an empty cell.
          if (found != (*dimensions)->end()) write_csv_field(out, found->second);
        }
        continue;
      }
      if (!first) out.write(",");
      first = false;
      write_csv_value(out, value);
    }
    out.write("\n");
  }
}

void write_samples_csv(TextOutput& out, const QueryReport& report) {
  // Samples CSV writes every field, including epoch, which tables hide.
  for (std::size_t i = 0; i < kSampleFields.size(); ++i) {
    if (i > 0) out.write(",");
    out.write(kSampleFields[i].key);
  }
  out.write("\n");
  for (const auto& sample : report.samples) {
    for (std::size_t i = 0; i < kSampleFields.size(); ++i) {
      if (i > 0) out.write(",");
      write_csv_value(out, kSampleFields[i].value(sample));
    }
    out.write("\n");
  }
}

std::string query_report_csv(const QueryReport& report) {
  TextOutput out;
  // Only the groups go into CSV; samples have their own writer.
  write_groups_csv(out, report);
  return std::move(out.text);
}

void write_calibration_json(TextOutput& out, const CalibrationDatabase& database) {
  JsonWriter json(out);
  json.begin_object();
  json.key("schema_version");
  // The version is widened because the writer's number takes 64 bits.
  json.number(std::uint64_t{database.schema_version});
  json.key("target");
  json.string(database.target);
  json.key("build_id");
  json.string(database.build_id);
  json.key("clock_hz");
  json.number(database.clock_hz);
  json.key("measurements");
  json.begin_array();
  for (const auto& m : database.measurements) write_measurement_json(json, m);
  json.end_array();
  json.end_object();
}

std::string calibration_json(const CalibrationDatabase& database) {
  TextOutput out;
  write_calibration_json(out, database);
  return std::move(out.text);
}

void write_calibration_table(TextOutput& out, const CalibrationDatabase& database) {
  out.write(fmt::format("calibration of build \"{}\" for target \"{}\" at {}: {} (cycles per invocation)\n\n",
                        printable(database.build_id), printable(database.target), clock_text(database.clock_hz),
                        count_of(database.measurements.size(), "measurement", "measurements")));
  // An empty database gets a message in place of a table.
  if (database.measurements.empty()) {
    out.write("no compute samples with a kernel\n");
    return;
  }
  std::vector<Column> columns;
  for (const auto& field : kMeasurementFields) {
    columns.push_back({field.header, field.style == TableStyle::Text, false});
  }
  // Calibration tables are never fitted to the terminal and have no flexible columns.
  write_table<CalibrationMeasurement>(
      out, columns, database.measurements,
      [](const CalibrationMeasurement& m, std::vector<std::string>& row) {
        for (const auto& field : kMeasurementFields) {
          row.push_back(table_cell(field.value(m), field.style, field.decimals, true));
        }
      },
      std::nullopt);
}

std::string calibration_table(const CalibrationDatabase& database) {
  TextOutput out;
  write_calibration_table(out, database);
  return std::move(out.text);
}

// ---- Pieces for the diff command ----

namespace {

std::string metadata_text(const std::vector<MetadataEntry>& metadata) {
  std::string text;
  for (const auto& entry : metadata) {
    if (!text.empty()) text += ' ';
    text += printable(entry.name);
    text += '=';
    text += printable(entry.value);
  }
  return text;
}

}  // namespace

// Values below 1 ms, other than 0, get six decimals: 0.0004 gives "0.000400", while 2.5 gives
// "2.500".
std::string milliseconds(double ms) { return ms >= 1.0 || ms == 0.0 ? fmt::format("{:.3f}", ms) : fmt::format("{:.6f}", ms); }

std::string csv_field(std::string_view text) {
  // Quoting follows the same rule as write_csv_field but returns the text instead of writing it.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void append_samples_table(std::string& out, const std::vector<SampleRecord>& listed) {
  using Align = Table::Align;
  Table samples;
  for (const char* header : {"TILE", "OFFSET", "DURATION", "PHASE"}) samples.column(header, Align::Right);
  for (const char* header : {"KIND", "KERNEL", "OPERATION", "METADATA"}) samples.column(header, Align::Left);
  for (const auto& s : listed) {
    // KERNEL, OPERATION and METADATA are escaped and cut to 60 columns. KIND is written as is.
    samples.row({fmt::format("{}", s.physical_tile), fmt::format("{}", s.offset), fmt::format("{}", s.duration),
                 fmt::format("{}/{}", s.phase, s.epoch), s.kind, cut_to_width(printable(s.kernel), 60),
                 cut_to_width(printable(s.operation), 60), cut_to_width(metadata_text(s.metadata), 60)});
  }
  samples.render(out);
}

}  // namespace korvel_tool
