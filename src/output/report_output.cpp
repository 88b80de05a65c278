/*
 * Renders query reports and calibration databases as JSON, aligned tables and CSV by walking the
 * field tables, so keys and column order follow kGroupFields, kSampleFields, kMeasurementFields
 * and kTotalsFields. JSON goes through a JsonWriter bound to the TextOutput. Tables go through
 * write_table with a callback that fills one row at a time. CSV is written piece by piece with
 * write calls. Each function that returns a string runs its writer on a TextOutput with no file,
 * so the whole text stays in memory, and then moves that text out.
 */
#include "output/report_output.h"

#include <fmt/format.h>

#include <set>

#include "output/text_table.h"

namespace korvel_output {

using korvel_profile::CalibrationDatabase;
using korvel_profile::CalibrationMeasurement;
using korvel_profile::GroupSummary;
using korvel_profile::QueryReport;
using korvel_profile::SampleRecord;

namespace {

// The header line of a query's time range.
std::string range_text(std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
  // With both bounds the range is half-open: from 100 to 200 reads "running within offsets [100,
  // 200) cycles". With one bound the line names only that side.
  if (from && to) return fmt::format("running within offsets [{}, {}) cycles\n", *from, *to);
  if (from) return fmt::format("running at or after offset {}\n", count_of(*from, "cycle", "cycles"));
  return fmt::format("running before offset {}\n", count_of(to.value_or(0), "cycle", "cycles"));
}

std::string milliseconds_text(double ms, std::uint64_t clock_hz) {
  // Without a clock the milliseconds mean nothing, so a dash is shown; otherwise three decimals,
  // e.g. 1.23456 gives "1.235".
  return clock_hz == 0 ? "-" : fmt::format("{:.3f}", ms);
}

TableFit terminal_fit(bool wide) {
  TableFit fit;
  // Only a narrow table is held to kTerminalWidth; a wide one keeps line_width as TableFit sets
  // it. Every table caps its cells at kTableCellWidth.
  if (!wide) fit.line_width = kTerminalWidth;
  fit.cell_width = kTableCellWidth;
  return fit;
}

void write_group_table(TextOutput& out, const QueryReport& report, const TableLayout& layout) {
  std::vector<const GroupField*> shown;
  // Wide shows every field that is not Hidden, in table order, and ignores group_columns.
  if (layout.wide) {
    for (const auto& field : kGroupFields) {
      if (field.style != TableStyle::Hidden) shown.push_back(&field);
    }
  } else {
    // Both branches of the conditional yield a temporary vector, and the const reference keeps it
    // alive through the loop below.
    const auto& keys = layout.group_columns.empty()
                           ? std::vector<std::string_view>(kDefaultGroupColumns.begin(), kDefaultGroupColumns.end())
                           : layout.group_columns;
    // kGroupFields[0] is always shown first as the name column, so a "name" among the keys is
    // skipped rather than shown twice.
    shown.push_back(&kGroupFields[0]);
    for (const auto key : keys) {
      if (key != "name") shown.push_back(find_field(kGroupFields, key));
    }
  }
  std::vector<TableColumn> columns;
  for (const auto* field : shown) {
    columns.push_back({std::string(field->header), field->style == TableStyle::Text, field->key == "name"});
  }
  // Worked out once for all rows, not once per cell.
  const bool clock_known = report.clock_hz != 0;
  write_table(
      out, columns, report.groups.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        for (const auto* field : shown) {
          row.push_back(table_cell(field->value(report.groups[i]), field->style, field->decimals, clock_known));
        }
      },
      terminal_fit(layout.wide));
}

}  // namespace

void write_samples_table(TextOutput& out, const std::vector<SampleRecord>& samples, bool wide) {
  // Narrow, a sample's metadata goes on its own indented line below it.
  constexpr std::string_view kIndent = "    ";
  std::vector<const SampleField*> shown;
  for (const auto& field : kSampleFields) {
    if (field.style == TableStyle::Hidden) continue;
    // Narrow, metadata gets no column; it goes on the line that metadata_line builds instead.
    if (field.key == "metadata" && !wide) continue;
    shown.push_back(&field);
  }
  std::vector<TableColumn> columns;
  for (const auto* field : shown) {
    columns.push_back({std::string(field->header), field->style == TableStyle::Text, field->key == "operation"});
  }
  // Left empty when wide, so write_table gets no extra line per row. Narrow, the text after the
  // four-space indent is cut to 80 - 4 = 76 columns.
  std::function<std::string(std::size_t)> metadata_line;
  if (!wide) {
    metadata_line = [&](std::size_t i) -> std::string {
      if (samples[i].metadata.empty()) return {};
      return std::string(kIndent) + cut_to_width(pairs_text(samples[i].metadata), kTerminalWidth - kIndent.size());
    };
  }
  write_table(
      out, columns, samples.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        const SampleRecord& sample = samples[i];
        for (const auto* field : shown) {
          // The phase cell joins phase and epoch instead of using the field's own value: phase 3
          // in epoch 1 shows as "3/1".
          if (field->key == "phase") {
            row.push_back(fmt::format("{}/{}", sample.phase, sample.epoch));
          } else {
            row.push_back(table_cell(field->value(sample), field->style, field->decimals));
          }
        }
      },
      terminal_fit(wide), metadata_line);
}

std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural) {
  // Only exactly 1 takes the singular, so 0 gives "0 cycles".
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

std::string clock_text(std::uint64_t clock_hz) {
  if (clock_hz == 0) return "an unknown clock (0 Hz)";
  // Whole megahertz are shown in MHz: 1850000000 gives "1850 MHz", while 1500000001 falls through
  // to Hz.
  if (clock_hz % 1'000'000 == 0) return fmt::format("{} MHz", clock_hz / 1'000'000);
  return fmt::format("{} Hz", clock_hz);
}

std::string change_percent_text(std::optional<double> percent) {
  if (!percent) return "-";
  std::string text = fmt::format("{:+.1f}", *percent);
  // A change that rounds to zero formats as "+0.0" or "-0.0". When nothing but sign, zeros and
  // point is left, the sign is dropped, so both read "0.0%". 1.24 keeps its sign as "+1.2%".
  if (text.find_first_not_of("+-0.") == std::string::npos) text.erase(0, 1);
  return text + '%';
}

std::string hidden_groups_line(std::uint64_t hidden) {
  return fmt::format("... and {} more {} not shown\n", hidden, hidden == 1 ? "group" : "groups");
}

std::string milliseconds(double ms) {
  // Below 1 ms, three decimals would round small values to 0.000, so they get six: 0.0004 gives
  // "0.000400". Exactly zero and 2.5 keep three decimals, giving "0.000" and "2.500".
  return ms >= 1.0 || ms == 0.0 ? fmt::format("{:.3f}", ms) : fmt::format("{:.6f}", ms);
}

std::optional<std::string> parse_group_columns(std::string_view text, std::vector<std::string_view>& columns) {
  // Cleared first, so after an error `columns` holds only the keys that came before the bad word.
  columns.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    // When no comma is left, find returns npos and substr takes the rest of the text, so the last
    // word needs no trailing comma.
    const std::string_view word = text.substr(0, comma);
    const GroupField* field = find_field(kGroupFields, word);
    // Hidden fields are refused just like unknown ones. The message lists only the visible keys,
    // and the bad word goes through printable before it is shown.
    if (field == nullptr || field->style == TableStyle::Hidden) {
      std::string known;
      for (const auto& f : kGroupFields) {
        if (f.style == TableStyle::Hidden) continue;
        if (!known.empty()) known += ", ";
        known += f.key;
      }
      return fmt::format("unknown column \"{}\"; the columns are {}", printable(word), known);
    }
    // Stores the field's own key, not the view into `text`.
    columns.push_back(field->key);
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
  // kernel and dimensions go into a nested "key" object; every other field follows at the top
  // level. Both loops keep kMeasurementFields order.
  const auto in_key = [](const MeasurementField& field) { return field.key == "kernel" || field.key == "dimensions"; };
  json.begin_object();
  json.key("key");
  json.begin_object();
  for (const auto& field : kMeasurementFields) {
    if (!in_key(field)) continue;
    json.key(field.key);
    write_json_value(json, field.value(measurement));
  }
  json.end_object();
  for (const auto& field : kMeasurementFields) {
    if (in_key(field)) continue;
    json.key(field.key);
    write_json_value(json, field.value(measurement));
  }
  json.end_object();
}

void write_totals_members(JsonWriter& json, const korvel_profile::ReportTotals& totals) {
  write_json_fields(json, kTotalsFields, totals);
}

void write_query_report_json(TextOutput& out, const QueryReport& report) {
  // Bound to `out`, the writer lets full blocks go to the file while the groups and samples are
  // still being written.
  JsonWriter json(out);
  json.begin_object();
  write_totals_members(json, totals_of(report));
  json.key("at_offset");
  // The offsets are optional; an absent one is written as null.
  json.number(report.at_offset);
  json.key("from_offset");
  json.number(report.from_offset);
  json.key("to_offset");
  json.number(report.to_offset);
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
  std::string head = fmt::format("{} on {}, {} matched\nspan {}", count_of(report.sample_count, "sample", "samples"),
                                 count_of(report.tile_count, "tile", "tiles"), report.matched_sample_count,
                                 count_of(report.profile_span_cycles, "cycle", "cycles"));
  // Milliseconds appear only with a known clock; the line still ends with clock_text, which reads
  // "an unknown clock (0 Hz)" at zero.
  if (report.clock_hz != 0) head += fmt::format(" = {} ms", milliseconds_text(report.profile_span_ms, report.clock_hz));
  head += fmt::format(" at {}\n", clock_text(report.clock_hz));
  out.write(head);
  if (report.at_offset) out.write(fmt::format("running at offset {}\n", count_of(*report.at_offset, "cycle", "cycles")));
  if (report.from_offset || report.to_offset) out.write(range_text(report.from_offset, report.to_offset));
  if (query.group_by == korvel_profile::GroupBy::Metadata) {
    out.write(fmt::format("grouped by metadata \"{}\"\n", printable(query.metadata_key.value_or(""))));
  }
  out.write("\n");

  // No groups can mean that nothing matched, or that samples matched but a limit of 0 kept every
  // group out; the two cases get different lines.
  if (report.groups.empty()) {
    if (report.matched_sample_count == 0) {
      out.write("no matching samples\n");
    } else {
      out.write(fmt::format("no group shown: the limit is 0 ({} matched)\n",
                            count_of(report.matched_sample_count, "sample", "samples")));
    }
  } else {
    write_group_table(out, report, layout);
    // group_count is the count before the limit, so 30 groups with 6 shown adds "... and 24 more
    // groups not shown".
    if (layout.group_count > report.groups.size()) out.write(hidden_groups_line(layout.group_count - report.groups.size()));
  }

  if (!report.samples.empty()) {
    out.write(fmt::format("\nlongest {}\n", count_of(report.samples.size(), "sample", "samples")));
    write_samples_table(out, report.samples, layout.wide);
  }
}

std::string query_report_table(const QueryReport& report, const korvel_profile::Query& query,
                               const TableLayout& layout) {
  TextOutput out;
  write_query_report_table(out, report, query, layout);
  return std::move(out.text);
}

void write_groups_csv(TextOutput& out, const QueryReport& report) {
  // The std::set gathers every group's dimension names, without duplicates and in sorted order, so
  // the header and each row get the same columns in the same order.
  std::set<std::string> dimension_keys;
  for (const auto& g : report.groups) {
    for (const auto& [name, value] : g.dimensions) dimension_keys.insert(name);
  }
  // Every dimension key gets its own column in place of "dimensions".
  bool first = true;
  for (const auto& field : kGroupFields) {
    if (field.type == FieldType::Dimensions) {
      for (const auto& name : dimension_keys) {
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
  for (const auto& group : report.groups) {
    first = true;
    for (const auto& field : kGroupFields) {
      if (field.type == FieldType::Dimensions) {
        for (const auto& name : dimension_keys) {
          out.write(",");
          const auto found = group.dimensions.find(name);
          // A group that lacks a dimension leaves that cell empty, which keeps it under the right
          // header.
          if (found != group.dimensions.end()) write_csv_field(out, found->second);
        }
        continue;
      }
      if (!first) out.write(",");
      first = false;
      write_csv_value(out, field.value(group));
    }
    out.write("\n");
  }
}

void write_samples_csv(TextOutput& out, const QueryReport& report) {
  // Unlike the samples table, every entry of kSampleFields is written here, Hidden fields and
  // metadata included.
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
  // Only the groups CSV goes into this string.
  write_groups_csv(out, report);
  return std::move(out.text);
}

void write_calibration_json(TextOutput& out, const CalibrationDatabase& database) {
  JsonWriter json(out);
  json.begin_object();
  json.key("schema_version");
  // Brace-initialising std::uint64_t picks the unsigned overload of number.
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

void write_calibration_table(TextOutput& out, const CalibrationDatabase& database, bool wide) {
  out.write(fmt::format("calibration of build \"{}\" for target \"{}\" at {}\n{} (cycles per invocation)\n\n",
                        printable(database.build_id), printable(database.target), clock_text(database.clock_hz),
                        count_of(database.measurements.size(), "measurement", "measurements")));
  // An empty database gets its header and this line but no table.
  if (database.measurements.empty()) {
    out.write("no compute samples with a kernel\n");
    return;
  }
  std::vector<TableColumn> columns;
  for (const auto& field : kMeasurementFields) {
    // Unlike the group table, where only the name column gets the third flag, here every
    // Text-styled field gets it.
    columns.push_back({std::string(field.header), field.style == TableStyle::Text, field.style == TableStyle::Text});
  }
  // The same as terminal_fit when narrow; when wide, cell_width also stays as TableFit sets it
  // instead of kTableCellWidth.
  TableFit fit;
  if (!wide) {
    fit.line_width = kTerminalWidth;
    fit.cell_width = kTableCellWidth;
  }
  write_table(
      out, columns, database.measurements.size(),
      [&](std::size_t i, std::vector<std::string>& row) {
        for (const auto& field : kMeasurementFields) {
          row.push_back(table_cell(field.value(database.measurements[i]), field.style, field.decimals));
        }
      },
      fit);
}

std::string calibration_table(const CalibrationDatabase& database, bool wide) {
  TextOutput out;
  write_calibration_table(out, database, wide);
  return std::move(out.text);
}

}  // namespace korvel_output
