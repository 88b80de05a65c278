/*
 * Renders calibration lookups and two-store comparisons, each as JSON and as a text table. Both
 * renderings walk the kMeasurementFields table, so the figures and their headers follow that
 * table's order. The key's own members, kernel and dimensions, are written separately by
 * write_key_json or key_text. A diff row holds optional base and new measurements, and changes in
 * cycles and per cent are computed only for keys present in both stores.
 */
#include "output/calibration_output.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "output/fields.h"
#include "output/json_writer.h"
#include "output/report_output.h"
#include "output/terminal_text.h"
#include "output/text_table.h"

namespace korvel_output {
namespace {

using korvel_profile::CalibrationKey;
using korvel_profile::CalibrationMeasurement;
using korvel_profile::DiffPresence;
using korvel_profile::DiffRow;

// Writes a key as {"kernel", "dimensions"}, the shape used for a lookup's key, its pooled keys and
// each diff row's key.
void write_key_json(JsonWriter& json, const CalibrationKey& key) {
  json.begin_object();
  json.key("kernel");
  json.string(key.kernel);
  json.key("dimensions");
  write_json_value(json, &key.dimensions);
  json.end_object();
}

// The measurement's figures (all but its key) as members of the open object.
void write_figures_json(JsonWriter& json, const CalibrationMeasurement& m, bool with_minimum = true) {
  // Skips the key's members, and also the minimum when with_minimum is false, as the store diff
  // asks.
  for (const auto& field : kMeasurementFields) {
    if (field.key == "kernel" || field.key == "dimensions" || (!with_minimum && field.key == "minimum_cycles")) {
      continue;
    }
    json.key(field.key);
    write_json_value(json, field.value(m));
  }
}

// Any presence other than Both or OnlyBase reads as "only new".
const char* presence_word(DiffPresence presence) {
  switch (presence) {
    case DiffPresence::Both: return "both";
    case DiffPresence::OnlyBase: return "only base";
    default: return "only new";
  }
}

// Looks a cycle figure up by member name; std::get throws bad_variant_access unless the field
// holds a uint64, and the value is then narrowed to 32 bits for the change arithmetic.
std::uint32_t figure_of(const CalibrationMeasurement& m, std::string_view key) {
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(find_field(kMeasurementFields, key)->value(m)));
}

}  // namespace

std::string key_text(const CalibrationKey& key) {
  // Without dimensions the text is the escaped kernel alone, with no trailing space.
  if (key.dimensions.empty()) return printable(key.kernel);
  return fmt::format("{} {}", printable(key.kernel), pairs_text(key.dimensions));
}

std::string percent_change_text(const std::optional<double>& percent) { return change_percent_text(percent); }

void write_lookup_json(TextOutput& out, const korvel_profile::LookupResult& found) {
  JsonWriter json(out);
  json.begin_object();
  json.key("key");
  write_key_json(json, found.measurement.key);
  json.key("match");
  json.string(found.exact ? "exact" : "fallback");
  json.key("pooled_key_count");
  json.number(std::uint64_t{found.pooled_keys.size()});
  json.key("pooled_keys");
  json.begin_array();
  for (const CalibrationKey& key : found.pooled_keys) write_key_json(json, key);
  json.end_array();
  write_figures_json(json, found.measurement);
  json.end_object();
}

void write_lookup_table(TextOutput& out, const korvel_profile::LookupResult& found) {
  const CalibrationMeasurement& m = found.measurement;
  // The heading agrees in number: one pooled key reads "pooled over 1 key", three read "pooled
  // over 3 keys".
  out.write(found.exact ? fmt::format("{}: exact match\n\n", key_text(m.key))
                        : fmt::format("{}: fallback, pooled over {} key{}\n\n", key_text(m.key),
                                      found.pooled_keys.size(), found.pooled_keys.size() == 1 ? "" : "s"));
  std::vector<TableColumn> columns;
  std::vector<std::string> row;
  // Builds a single table row from every non-text field, each cell formatted by that field's style
  // and decimals.
  for (const auto& field : kMeasurementFields) {
    if (field.style == TableStyle::Text) continue;  // the key, shown above
    columns.push_back({std::string(field.header)});
    row.push_back(table_cell(field.value(m), field.style, field.decimals));
  }
  write_table(out, columns, {row});
  // Pooled keys are listed only for a fallback match.
  if (!found.exact) {
    out.write("\npooled keys\n");
    for (const CalibrationKey& pooled : found.pooled_keys) out.write(fmt::format("  {}\n", key_text(pooled)));
  }
}

void write_store_diff_json(TextOutput& out, const StoreComparison& comparison) {
  JsonWriter json(out);
  json.begin_object();
  // Both sides are written by the same loop body, which walks a pair of (member name, store, file)
  // tuples.
  for (const auto& [name, store, file] : {std::tuple{"base", &comparison.base, &comparison.base_file},
                                          std::tuple{"new", &comparison.next, &comparison.new_file}}) {
    json.key(name);
    json.begin_object();
    json.key("file");
    json.string(*file);
    json.key("target");
    json.string(store->target);
    json.key("build_id");
    json.string(store->build_id);
    json.key("clock_hz");
    json.number(store->partial.clock_hz);
    json.end_object();
  }
  json.key("clocks_differ");
  json.boolean(comparison.diff.clocks_differ);  // compared in cycles all the same
  json.key("keys");
  json.begin_array();
  for (const DiffRow& row : comparison.diff.rows) {
    json.begin_object();
    json.key("key");
    write_key_json(json, row.key);
    json.key("in");
    json.string(presence_word(row.presence));
    for (const auto& [name, side] : {std::pair{"base", &row.base}, std::pair{"new", &row.next}}) {
      json.key(name);
      // A key absent from one store gets null on that side instead of an object.
      if (!*side) {
        json.null();
        continue;
      }
      json.begin_object();
      // The minimum is left out of each side's figures here.
      write_figures_json(json, **side, false);
      json.end_object();
    }
    if (row.presence == DiffPresence::Both) {
      for (const auto& [name, key] : {std::pair{"median", "median_cycles"}, std::pair{"p95", "p95_cycles"},
                                      std::pair{"maximum", "maximum_cycles"}}) {
        const std::uint32_t base = figure_of(*row.base, key), next = figure_of(*row.next, key);
        json.key(fmt::format("{}_change_cycles", name));
        // As a double, as the store diff has always written it.
        json.number(static_cast<double>(next) - static_cast<double>(base));
        json.key(fmt::format("{}_change_percent", name));
        const auto percent = korvel_profile::percent_change(base, next);
        // percent_change may return no value, which is written as null.
        if (percent) {
          json.number(*percent);
        } else {
          json.null();
        }
      }
    }
    json.end_object();
  }
  json.end_array();
  json.end_object();
}

void write_store_diff_table(TextOutput& out, const StoreComparison& comparison, bool wide) {
  // The "new: " label carries a trailing space so both lines align with "base:".
  for (const auto& [label, store, file] : {std::tuple{"base:", &comparison.base, &comparison.base_file},
                                           std::tuple{"new: ", &comparison.next, &comparison.new_file}}) {
    out.write(fmt::format("{} build \"{}\" for target \"{}\" at {} ({})\n", label, printable(store->build_id),
                          printable(store->target), clock_text(store->partial.clock_hz),
                          printable(*file)));
  }
  if (comparison.diff.clocks_differ) out.write("the clocks differ: compared in cycles\n");
  out.write("\n");
  const auto& rows = comparison.diff.rows;
  // With no rows, the stores' facts are still printed, followed by a note instead of an empty
  // table.
  if (rows.empty()) {
    out.write("no keys to compare\n");
    return;
  }
  // Figures shown: the median narrow, what --fail-above watches; all wide.
  std::vector<std::string_view> figures{"median_cycles"};
  if (wide) figures = {"median_cycles", "p95_cycles", "maximum_cycles"};
  std::vector<TableColumn> columns{{"KERNEL", true, true}, {"DIMENSIONS", true, true}, {"IN", true}};
  if (wide) columns.push_back({"SAMPLES"});
  // Each figure adds three columns: the base -> new values, the change in cycles and the change in
  // per cent.
  for (const auto figure : figures) {
    columns.push_back({std::string(find_field(kMeasurementFields, figure)->header)});
    columns.push_back({"CHANGE"});
    columns.push_back({"CHANGE %"});
  }
  // Formats one figure for both sides, e.g. "100 -> 150", with "-" for a side the key is missing
  // from.
  const auto pair_text = [](const DiffRow& row, std::string_view key) {
    const auto side = [&](const std::optional<CalibrationMeasurement>& m) {
      return m ? table_cell(find_field(kMeasurementFields, key)->value(*m), TableStyle::Count, 0) : std::string("-");
    };
    return fmt::format("{} -> {}", side(row.base), side(row.next));
  };
  TableFit fit;
  // Narrow output is fitted to the terminal width, with cells bounded by kTableCellWidth and
  // flexible columns kept at 12 or more; wide output leaves fit at its defaults.
  if (!wide) {
    fit.line_width = kTerminalWidth;
    fit.cell_width = kTableCellWidth;
    fit.flexible_minimum = 12;
  }
  write_table(
      out, columns, rows.size(),
      [&](std::size_t i, std::vector<std::string>& cells) {
        const DiffRow& row = rows[i];
        cells.push_back(printable(row.key.kernel));
        cells.push_back(pairs_text(row.key.dimensions));
        cells.emplace_back(presence_word(row.presence));
        if (wide) cells.push_back(pair_text(row, "samples"));
        for (const auto figure : figures) {
          cells.push_back(pair_text(row, figure));
          // A key found in one store only still gets two empty cells, so every row has one cell
          // per column.
          if (row.presence != DiffPresence::Both) {
            cells.insert(cells.end(), {"", ""});
            continue;
          }
          const std::uint32_t base = figure_of(*row.base, figure), next = figure_of(*row.next, figure);
          // The subtraction is done in long long so a drop stays negative: base 100 and new 90
          // give "-10", while a rise to 150 gives "+50".
          cells.push_back(fmt::format("{:+}", static_cast<long long>(next) - static_cast<long long>(base)));
          cells.push_back(percent_change_text(korvel_profile::percent_change(base, next)));
        }
      },
      fit);
}

}  // namespace korvel_output
