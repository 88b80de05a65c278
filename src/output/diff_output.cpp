/*
 * Renders a comparison of two profiles as an aligned text table, JSON or CSV, writing into a
 * TextOutput as it goes. All three read their figures from kGroupFields: figures() keeps the
 * entries that have a change accessor, and each entry's value, change and relative accessors
 * supply the base, new, change and percent cells. The table path writes both sides' totals, then
 * either a narrow table of the one figure the sort order picks or a wide table of every figure,
 * then each side's longest samples. The string-returning forms run the matching writer on a fresh
 * TextOutput and return its text.
 */
#include "output/diff_output.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "korvel/profile/query_words.h"
#include "output/fields.h"
#include "output/json_writer.h"
#include "output/report_output.h"
#include "output/text_table.h"

namespace korvel_output {
namespace {

using korvel_profile::GroupChange;
using korvel_profile::GroupComparison;
using korvel_profile::GroupStatus;
using korvel_profile::GroupSummary;
using korvel_profile::QueryComparison;
using korvel_profile::ReportTotals;
using korvel_profile::SortBy;

// The group fields that are figures: those with a change.
std::vector<const GroupField*> figures() {
  std::vector<const GroupField*> list;
  for (const auto& field : kGroupFields) {
    // Only fields with a change accessor count, so name and dimensions drop out; the list keeps
    // kGroupFields order, which sets the order of the figure columns, the CSV headers and the JSON
    // change members.
    if (field.change != nullptr) list.push_back(&field);
  }
  return list;
}

// A fixed-point text with its sign, and no sign where it rounds to zero.
std::string signed_fixed(double value, int decimals) {
  // The format always gives a sign, which is then dropped when only zeros remain: 0.0004 at 3
  // decimals gives "+0.000" and -0.0004 gives "-0.000", and both end as "0.000", while 1.5 stays
  // "+1.500".
  std::string text = fmt::format("{:+.{}f}", value, decimals);
  if (text.find_first_not_of("+-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

// Zero gets no sign and any other value carries its own, so 5 gives "+5" and -3 gives "-3".
std::string signed_count(std::int64_t value) { return value == 0 ? "0" : fmt::format("{:+}", value); }

std::string percent_text(std::optional<double> relative) {
  // The relative change is a fraction, scaled to percent here: 0.25 becomes 25, and an absent
  // value passes on as absent.
  return change_percent_text(relative ? std::optional<double>(*relative * 100.0) : std::nullopt);
}

// A figure of one side as the table shows it; milliseconds keep six
// decimals below 1 ms, as they are often that small in a diff.
std::string table_value(const GroupField& figure, const GroupSummary& group) {
  const FieldValue value = figure.value(group);
  // Millisecond reals go through milliseconds() instead of the figure's fixed decimals; every
  // other value goes through table_cell.
  if (const auto* real = std::get_if<double>(&value); real != nullptr && figure.style == TableStyle::Milliseconds) {
    return milliseconds(*real);
  }
  return table_cell(value, figure.style, figure.decimals);
}

std::string table_change(const GroupField& figure, const GroupChange& change) {
  const FieldValue value = figure.change(change);
  if (const auto* count = std::get_if<std::int64_t>(&value)) return signed_count(*count);
  const double real = std::get<double>(value);
  // A count change is a signed integer, and any other value is taken as a real. Millisecond
  // changes get 3 decimals from 1 ms up and 6 below it, so 2.5 shows "+2.500" and 0.0123 shows
  // "+0.012300".
  if (figure.style == TableStyle::Milliseconds) return signed_fixed(real, std::fabs(real) >= 1.0 ? 3 : 6);
  return signed_fixed(real, figure.decimals);
}

// The figure that the narrow table shows: the sort figure, or phase cycles
// when the groups go by name; its field and its words in the heading.
struct ShownFigure {
  const GroupField* field = nullptr;
  std::string_view label;
};

ShownFigure shown_figure(SortBy sort_by) {
  const auto shown = [](std::string_view key, std::string_view label) {
    return ShownFigure{find_field(kGroupFields, key), label};
  };
  switch (sort_by) {
    case SortBy::WorkCycles: return shown("work_cycles", "work cycles");
    case SortBy::MaximumCycles: return shown("maximum_cycles", "maximum cycles");
    case SortBy::Samples: return shown("sample_count", "samples");
    case SortBy::MeanCycles: return shown("mean_cycles", "mean cycles");
    case SortBy::P50Cycles: return shown("p50_cycles", "p50 cycles");
    case SortBy::P95Cycles: return shown("p95_cycles", "p95 cycles");
    // Name order has no figure of its own, so it shares the phase-cycles fallback below with
    // PhaseCycles.
    case SortBy::PhaseCycles:
    case SortBy::Name: break;
  }
  return shown("phase_cycles", "phase cycles");
}

// A figure's value as a real, for its relative change.
double real_value(const FieldValue& value) {
  // The field table widens counts to uint64 through count(), so for group figures the only other
  // alternative is a real.
  if (const auto* count = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*count);
  return std::get<double>(value);
}

std::string marker(GroupStatus status) {
  switch (status) {
    case GroupStatus::OnlyNew: return "new";
    case GroupStatus::OnlyBase: return "gone";
    // A group present on both sides gets an empty marker cell.
    case GroupStatus::Both: break;
  }
  return "";
}

void write_totals_table(TextOutput& out, const QueryComparison& comparison, const DiffSources& sources) {
  constexpr std::string_view kShown[] = {"sample_count", "matched_sample_count", "tile_count", "profile_span_cycles",
                                         "profile_span_ms"};
  // The first column holds the side label; the counts follow in kShown order, then the clock.
  std::vector<TableColumn> columns{{"", true}};
  for (const auto key : kShown) columns.push_back({std::string(find_field(kTotalsFields, key)->header), false});
  columns.push_back({"CLOCK", true});
  std::vector<std::vector<std::string>> rows;
  // Each call writes its name line at once but only buffers its row, so both name lines come
  // before the table.
  const auto side = [&](const char* label, const ReportTotals& totals, const std::string& name) {
    std::vector<std::string> row{label};
    for (const auto key : kShown) {
      const FieldValue value = find_field(kTotalsFields, key)->value(totals);
      // profile_span_ms, the one real in kShown, goes through milliseconds(); the counts print as
      // plain integers.
      row.push_back(std::holds_alternative<double>(value) ? milliseconds(std::get<double>(value))
                                                          : table_cell(value, TableStyle::Count, 0));
    }
    row.push_back(clock_text(totals.clock_hz));
    rows.push_back(std::move(row));
    // The label and its colon are padded to six columns, so "base: " and "new:  " line the two
    // paths up.
    out.write(fmt::format("{:<6}{}\n", std::string(label) + ':', printable(name)));
  };
  // The profiles on lines of their own, so that a long path widens no table.
  side("base", comparison.base_totals, sources.base_name);
  side("new", comparison.new_totals, sources.new_name);
  out.write("\n");
  write_table(out, columns, rows);
}

void write_narrow_groups(TextOutput& out, const QueryComparison& comparison, const GroupField& figure) {
  const std::vector<TableColumn> columns{{"GROUP", true, true}, {"BASE"},     {"NEW"}, {"CHANGE"},
                                         {"CHANGE %"},          {"", true}};
  // Only the flexible GROUP column gives way: names are cut with "..." down to no fewer than 12
  // columns, so that the rows fit 80 columns.
  TableFit fit;
  fit.line_width = 80;
  fit.flexible_minimum = 12;
  fit.cut_mark = "...";
  write_table(out, columns, comparison.groups.size(),
              [&](std::size_t i, std::vector<std::string>& row) {
                const GroupComparison& g = comparison.groups[i];
                const double base = g.base_group ? real_value(figure.value(*g.base_group)) : 0.0;
                const double current = g.new_group ? real_value(figure.value(*g.new_group)) : 0.0;
                // The percent is worked out from the two sides' values, not from the change's
                // relative accessor, so every shown figure gets one. It needs a base side with a
                // nonzero value: base 200 and new 250 give 0.25, shown as 25; a group gone from
                // new has current 0 and gives -1.0; a group that is only in new gets none.
                std::optional<double> relative;
                if (g.base_group && base != 0.0) relative = (current - base) / base;
                row.push_back(printable(g.name));
                // An absent side shows "-", while the change column still comes from g.change.
                row.push_back(g.base_group ? table_value(figure, *g.base_group) : "-");
                row.push_back(g.new_group ? table_value(figure, *g.new_group) : "-");
                row.push_back(table_change(figure, g.change));
                row.push_back(percent_text(relative));
                row.push_back(marker(g.status));
              },
              fit);
}

void write_wide_groups(TextOutput& out, const QueryComparison& comparison) {
  const auto shown = figures();
  // Each figure adds base, new and change columns, plus a percent column only when it has a
  // relative accessor; the row callback below must push its cells in the same order.
  std::vector<TableColumn> columns{{"GROUP", true}, {"STATUS", true}};
  for (const GroupField* figure : shown) {
    columns.push_back({fmt::format("BASE {}", figure->header)});
    columns.push_back({fmt::format("NEW {}", figure->header)});
    columns.push_back({fmt::format("CHANGE {}", figure->header)});
    if (figure->relative != nullptr) columns.push_back({fmt::format("{} %", figure->header)});
  }
  // No TableFit is passed, so names are written in full.
  write_table(out, columns, comparison.groups.size(), [&](std::size_t i, std::vector<std::string>& row) {
    const GroupComparison& g = comparison.groups[i];
    row.push_back(printable(g.name));
    row.emplace_back(korvel_profile::status_word(g.status));
    for (const GroupField* figure : shown) {
      row.push_back(g.base_group ? table_value(*figure, *g.base_group) : "-");
      row.push_back(g.new_group ? table_value(*figure, *g.new_group) : "-");
      row.push_back(table_change(*figure, g.change));
      // Here the percent comes from the change's own relative value, unlike in the narrow table.
      if (figure->relative != nullptr) row.push_back(percent_text(figure->relative(g.change)));
    }
  });
}

void write_side_json(JsonWriter& json, const ReportTotals& totals, const std::string& name,
                     const std::vector<korvel_profile::SampleRecord>& samples) {
  json.begin_object();
  json.key("file");
  json.string(name);
  // The totals are written as members of the same object as "file".
  write_totals_members(json, totals);
  json.key("samples");
  json.begin_array();
  for (const auto& sample : samples) write_sample_json(json, sample);
  json.end_array();
  json.end_object();
}

void write_change_json(JsonWriter& json, const std::vector<const GroupField*>& shown, const GroupChange& change) {
  json.begin_object();
  // All absolute changes come first, then the relative ones under a relative_ prefix, written as
  // null when the change has none.
  for (const GroupField* figure : shown) {
    json.key(figure->key);
    write_json_value(json, figure->change(change));
  }
  for (const GroupField* figure : shown) {
    if (figure->relative == nullptr) continue;
    json.key(fmt::format("relative_{}", figure->key));
    if (const auto relative = figure->relative(change)) {
      json.number(*relative);
    } else {
      json.null();
    }
  }
  json.end_object();
}

}  // namespace

void write_comparison_table(TextOutput& out, const QueryComparison& comparison, const korvel_profile::Query& query,
                            const DiffSources& sources, bool wide, std::uint64_t hidden_groups) {
  // The report runs in this order: totals, notes on the clocks, the offset and metadata grouping,
  // the heading, the group rows or the reason there are none, and then each side's longest
  // samples.
  write_totals_table(out, comparison, sources);
  if (comparison.base_totals.clock_hz != comparison.new_totals.clock_hz) {
    out.write("the clocks differ: the profiles are compared in cycles\n");
  }
  if (comparison.at_offset) out.write(fmt::format("running at offset {} cycles\n", *comparison.at_offset));
  if (query.group_by == korvel_profile::GroupBy::Metadata) {
    out.write(fmt::format("grouped by metadata \"{}\"\n", printable(query.metadata_key.value_or(""))));
  }
  const ShownFigure figure = shown_figure(query.sort_by);
  // A sort by p95 produces a heading such as "p95 cycles per <group word>, largest change first";
  // name order says "by name" instead.
  out.write(fmt::format("\n{} per {}, {}\n", figure.label, korvel_profile::group_by_word(query.group_by),
                        query.sort_by == SortBy::Name ? "by name" : "largest change first"));
  // An empty group list with some groups hidden means the limit removed every group: with
  // hidden_groups 3, the line ends "(3 groups in the two profiles)".
  if (comparison.groups.empty() && hidden_groups > 0) {
    out.write(fmt::format("no group shown: the limit is 0 ({} in the two profiles)\n",
                          hidden_groups == 1 ? std::string("1 group") : fmt::format("{} groups", hidden_groups)));
  } else if (comparison.groups.empty()) {
    out.write("no matching samples in either profile\n");
  } else {
    if (wide) {
      write_wide_groups(out, comparison);
    } else {
      write_narrow_groups(out, comparison, *figure.field);
    }
    if (hidden_groups > 0) out.write(hidden_groups_line(hidden_groups));
  }
  const auto samples = [&](const char* side, const std::vector<korvel_profile::SampleRecord>& listed) {
    // A side with no listed samples gets no heading either.
    if (listed.empty()) return;
    out.write(fmt::format("\nlongest {} samples of {}\n", listed.size(), side));
    write_samples_table(out, listed, wide);
  };
  samples("base", comparison.base_samples);
  samples("new", comparison.new_samples);
}

std::string comparison_table(const QueryComparison& comparison, const korvel_profile::Query& query,
                             const DiffSources& sources, bool wide) {
  TextOutput out;
  // hidden_groups keeps its default of 0, so no hidden-groups line is written.
  write_comparison_table(out, comparison, query, sources, wide);
  return std::move(out.text);
}

void write_comparison_json(TextOutput& out, const QueryComparison& comparison, const DiffSources& sources) {
  const auto shown = figures();
  JsonWriter json(out);
  json.begin_object();
  json.key("base");
  write_side_json(json, comparison.base_totals, sources.base_name, comparison.base_samples);
  json.key("new");
  write_side_json(json, comparison.new_totals, sources.new_name, comparison.new_samples);
  json.key("at_offset");
  json.number(comparison.at_offset);
  json.key("groups");
  json.begin_array();
  for (const GroupComparison& g : comparison.groups) {
    json.begin_object();
    json.key("name");
    json.string(g.name);
    json.key("dimensions");
    // The dimensions are passed as a pointer, so write_json_value writes them as an object keyed
    // by name.
    write_json_value(json, &g.dimensions);
    json.key("status");
    json.string(korvel_profile::status_word(g.status));
    // Each side is written the way the query output writes a group, or as null when the group is
    // absent on that side.
    for (const auto& [side, group] : {std::pair{"base", &g.base_group}, std::pair{"new", &g.new_group}}) {
      json.key(side);
      if (*group) {
        write_group_json(json, **group);
      } else {
        json.null();
      }
    }
    json.key("change");
    write_change_json(json, shown, g.change);
    json.end_object();
  }
  json.end_array();
  json.end_object();
}

std::string comparison_json(const QueryComparison& comparison, const DiffSources& sources) {
  TextOutput out;
  write_comparison_json(out, comparison, sources);
  return std::move(out.text);
}

void write_comparison_csv(TextOutput& out, const QueryComparison& comparison) {
  const auto shown = figures();
  // A sorted set of every dimension key across all groups gives one column per key, the same
  // columns for every row.
  std::set<std::string> dimension_keys;
  for (const auto& g : comparison.groups) {
    for (const auto& [name, value] : g.dimensions) dimension_keys.insert(name);
  }
  std::string line = "name";
  for (const auto& name : dimension_keys) line += ',' + csv_field(name);
  line += ",status";
  // For example, a figure keyed sample_count adds base_sample_count, new_sample_count and
  // change_sample_count.
  for (const GroupField* figure : shown) line += fmt::format(",base_{0},new_{0},change_{0}", figure->key);
  for (const GroupField* figure : shown) {
    if (figure->relative != nullptr) line += fmt::format(",relative_{}", figure->key);
  }
  line += '\n';
  out.write(line);
  for (const auto& g : comparison.groups) {
    write_csv_field(out, g.name);
    for (const auto& name : dimension_keys) {
      // The comma is written even when the group lacks the key, so every row has as many cells as
      // the header.
      out.write(",");
      const auto found = g.dimensions.find(name);
      if (found != g.dimensions.end()) write_csv_field(out, found->second);
    }
    out.write(",");
    out.write(korvel_profile::status_word(g.status));
    for (const GroupField* figure : shown) {
      out.write(",");
      // An absent side leaves its cell empty.
      if (g.base_group) write_csv_value(out, figure->value(*g.base_group));
      out.write(",");
      if (g.new_group) write_csv_value(out, figure->value(*g.new_group));
      out.write(",");
      write_csv_value(out, figure->change(g.change));
    }
    for (const GroupField* figure : shown) {
      if (figure->relative == nullptr) continue;
      out.write(",");
      // Relative changes are written as json_double text; an absent one leaves the cell empty.
      if (const auto relative = figure->relative(g.change)) out.write(json_double(*relative));
    }
    out.write("\n");
  }
}

std::string comparison_csv(const QueryComparison& comparison) {
  TextOutput out;
  write_comparison_csv(out, comparison);
  return std::move(out.text);
}

}  // namespace korvel_output
