/*
 * Renders the comparison of two profiles as a text report, JSON or CSV. The kFigures table lists
 * each figure of a group once, and the wide table, the JSON change object and the CSV columns all
 * walk it in the same order. Each figure supplies accessors for a group's value, for its change
 * and, for some figures, for a relative change. comparison_table writes both sides' totals, then
 * notes on clocks, offset and metadata grouping, then either the narrow table of one figure or the
 * wide table of every figure, and last the longest samples of each side. comparison_json and
 * comparison_csv write every figure of every group.
 */
#include "diff_output.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "korvel/profile/query_words.h"
#include "report_output.h"
#include "text_table.h"

namespace korvel_tool {
namespace {

using korvel_profile::GroupChange;
using korvel_profile::GroupComparison;
using korvel_profile::GroupStatus;
using korvel_profile::GroupSummary;
using korvel_profile::QueryComparison;
using korvel_profile::ReportTotals;
using korvel_profile::SortBy;

// Line width the narrow table aims for; the group column gets whatever the other columns leave of
// it.
constexpr std::size_t kNarrowWidth = 80;

// One figure of a group summary and its change, for the wide table and CSV.
// Integer figures have `count`; floating-point ones `real`.
struct Figure {
  std::string_view field;   // as in the JSON of a group
  std::string_view header;  // table column
  // Each kFigures entry sets either count/count_change or real/real_change; the formatters test
  // the integer accessor first and otherwise call the floating-point one.
  std::uint64_t (*count)(const GroupSummary&);
  std::int64_t (*count_change)(const GroupChange&);
  double (*real)(const GroupSummary&);
  double (*real_change)(const GroupChange&);
  // Milliseconds figures format values through milliseconds(), and their changes with 3 decimals
  // at 1 or more and 6 below, so small changes stay visible.
  int decimals;  // table decimals of a floating-point figure; -1 for milliseconds
  std::optional<double> (*relative)(const GroupChange&);  // null when the figure has no relative change
};

// clang-format off
const std::array<Figure, 13> kFigures{{
    {"sample_count", "SAMPLES", [](const GroupSummary& g) { return g.sample_count; }, [](const GroupChange& c) { return c.sample_count; }, nullptr, nullptr, 0, nullptr},
    {"tile_count", "TILES", [](const GroupSummary& g) { return g.tile_count; }, [](const GroupChange& c) { return c.tile_count; }, nullptr, nullptr, 0, nullptr},
    {"phase_count", "PHASES", [](const GroupSummary& g) { return g.phase_count; }, [](const GroupChange& c) { return c.phase_count; }, nullptr, nullptr, 0, nullptr},
    {"phase_cycles", "PHASE CYCLES", [](const GroupSummary& g) { return g.phase_cycles; }, [](const GroupChange& c) { return c.phase_cycles; }, nullptr, nullptr, 0,
     [](const GroupChange& c) { return c.relative_phase_cycles; }},
    {"phase_ms", "PHASE MS", nullptr, nullptr, [](const GroupSummary& g) { return g.phase_ms; }, [](const GroupChange& c) { return c.phase_ms; }, -1, nullptr},
    {"work_cycles", "WORK CYCLES", [](const GroupSummary& g) { return g.work_cycles; }, [](const GroupChange& c) { return c.work_cycles; }, nullptr, nullptr, 0,
     [](const GroupChange& c) { return c.relative_work_cycles; }},
    {"average_active_tiles", "AVG TILES", nullptr, nullptr, [](const GroupSummary& g) { return g.average_active_tiles; }, [](const GroupChange& c) { return c.average_active_tiles; }, 2, nullptr},
    {"mean_cycles", "MEAN CYCLES", nullptr, nullptr, [](const GroupSummary& g) { return g.mean_cycles; }, [](const GroupChange& c) { return c.mean_cycles; }, 1, nullptr},
    {"p50_cycles", "P50", [](const GroupSummary& g) { return std::uint64_t{g.p50_cycles}; }, [](const GroupChange& c) { return c.p50_cycles; }, nullptr, nullptr, 0,
     [](const GroupChange& c) { return c.relative_p50_cycles; }},
    {"p95_cycles", "P95", [](const GroupSummary& g) { return std::uint64_t{g.p95_cycles}; }, [](const GroupChange& c) { return c.p95_cycles; }, nullptr, nullptr, 0,
     [](const GroupChange& c) { return c.relative_p95_cycles; }},
    {"maximum_cycles", "MAX", [](const GroupSummary& g) { return std::uint64_t{g.maximum_cycles}; }, [](const GroupChange& c) { return c.maximum_cycles; }, nullptr, nullptr, 0, nullptr},
    {"first_offset", "FIRST OFFSET", [](const GroupSummary& g) { return g.first_offset; }, [](const GroupChange& c) { return c.first_offset; }, nullptr, nullptr, 0, nullptr},
    {"last_offset", "LAST OFFSET", [](const GroupSummary& g) { return g.last_offset; }, [](const GroupChange& c) { return c.last_offset; }, nullptr, nullptr, 0, nullptr},
}};
// clang-format on

// A fixed-point text with its sign, and no sign where it rounds to zero.
std::string signed_fixed(double value, int decimals) {
  // The + flag always writes a sign, so -0.04 at one decimal gives "-0.0".
  std::string text = fmt::format("{:+.{}f}", value, decimals);
  // Only a sign, zeros and a dot left means the value rounded to zero: "-0.0" becomes "0.0".
  // "+1.5" keeps its sign.
  if (text.find_first_not_of("+-0.") == std::string::npos) text.erase(0, 1);
  return text;
}

// Zero is "0" rather than "+0", like signed_fixed; 12 gives "+12" and -3 gives "-3".
std::string signed_count(std::int64_t value) { return value == 0 ? "0" : fmt::format("{:+}", value); }

// The relative change is a fraction: 0.125 gives "+12.5%", and no relative change gives "-".
std::string percent_text(std::optional<double> relative) {
  return relative ? signed_fixed(*relative * 100.0, 1) + '%' : "-";
}

// Counts print as plain integers and other figures as fixed-point with the figure's decimals, e.g.
// AVG TILES 3.14159 gives "3.14".
std::string table_value(const Figure& figure, const GroupSummary& group) {
  if (figure.count != nullptr) return fmt::format("{}", figure.count(group));
  if (figure.decimals < 0) return milliseconds(figure.real(group));
  return fmt::format("{:.{}f}", figure.real(group), figure.decimals);
}

// A milliseconds change of 1.23456 gives "+1.235", and one of 0.0004 gives "+0.000400".
std::string table_change(const Figure& figure, const GroupChange& change) {
  if (figure.count_change != nullptr) return signed_count(figure.count_change(change));
  const double value = figure.real_change(change);
  if (figure.decimals < 0) return signed_fixed(value, std::fabs(value) >= 1.0 ? 3 : 6);
  return signed_fixed(value, figure.decimals);
}

// The CSV goes through json_double, not the table's decimals, so values are not rounded to the
// table's precision.
std::string csv_value(const Figure& figure, const GroupSummary& group) {
  return figure.count != nullptr ? fmt::format("{}", figure.count(group)) : json_double(figure.real(group));
}

// Unlike the table, the CSV change of a count has no plus sign: 3 is "3" and -3 is "-3".
std::string csv_change(const Figure& figure, const GroupChange& change) {
  return figure.count_change != nullptr ? fmt::format("{}", figure.count_change(change))
                                        : json_double(figure.real_change(change));
}

// The figure that the narrow table shows: the sort figure, or phase cycles
// when the groups go by name.
SortBy shown_figure(SortBy sort_by) { return sort_by == SortBy::Name ? SortBy::PhaseCycles : sort_by; }

// Any SortBy other than the three named ones falls to phase cycles, the same cases as
// shown_change, so the heading and the CHANGE column name the same figure.
std::string_view figure_label(SortBy figure) {
  switch (figure) {
    case SortBy::WorkCycles: return "work cycles";
    case SortBy::MaximumCycles: return "maximum cycles";
    case SortBy::Samples: return "samples";
    default: return "phase cycles";
  }
}

// Picks the change of the shown figure for the narrow table's CHANGE column, by the same cases as
// figure_label.
std::int64_t shown_change(SortBy figure, const GroupChange& change) {
  switch (figure) {
    case SortBy::WorkCycles: return change.work_cycles;
    case SortBy::MaximumCycles: return change.maximum_cycles;
    case SortBy::Samples: return change.sample_count;
    default: return change.phase_cycles;
  }
}

// The narrow table's last column: "new" for a group found only in the new profile, "gone" for one
// only in the base, and empty for a group in both.
std::string marker(GroupStatus status) {
  switch (status) {
    case GroupStatus::OnlyNew: return "new";
    case GroupStatus::OnlyBase: return "gone";
    case GroupStatus::Both: break;
  }
  return "";
}

// The first code points of `text` that fit `width` columns, "..." marking a cut.
std::string shortened(const std::string& text, std::size_t width) {
  // A text that already fits comes back whole, without "...".
  if (Table::display_width(text) <= width) return text;
  // Three columns are kept for "..."; a width of 3 or less keeps no code points, so the result is
  // "..." alone.
  const std::size_t keep = width > 3 ? width - 3 : 0;
  std::size_t points = 0, end = 0;
  for (; end < text.size(); ++end) {
    // UTF-8 continuation bytes (10xxxxxx) are passed over, so the cut falls only before a lead
    // byte. Each code point counts as one column: width 10 keeps 7 points, then "...".
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (points == keep) break;
    ++points;
  }
  return text.substr(0, end) + "...";
}

// Two rows, base then new, of each profile's totals, its clock and its printable file name.
void append_totals(std::string& out, const QueryComparison& comparison, const DiffSources& sources) {
  using Align = Table::Align;
  Table totals;
  totals.column("", Align::Left);
  for (const char* header : {"SAMPLES", "MATCHED", "TILES", "SPAN CYCLES", "SPAN MS"}) totals.column(header, Align::Right);
  totals.column("CLOCK", Align::Left);
  totals.column("PROFILE", Align::Left);
  // The cells must follow the column order declared just above.
  const auto side = [&](const char* label, const ReportTotals& t, const std::string& name) {
    totals.row({label, fmt::format("{}", t.sample_count), fmt::format("{}", t.matched_sample_count),
                fmt::format("{}", t.tile_count), fmt::format("{}", t.profile_span_cycles), milliseconds(t.profile_span_ms),
                clock_text(t.clock_hz), printable(name)});
  };
  side("base", comparison.base_totals, sources.base_name);
  side("new", comparison.new_totals, sources.new_name);
  totals.render(out);
}

// Rows are built first, so the other columns' widths are known before the group column is sized
// and the names are cut.
void narrow_groups(std::string& out, const QueryComparison& comparison, SortBy figure) {
  using Align = Table::Align;
  std::vector<std::vector<std::string>> rows;
  // Start widths are the header lengths: GROUP 5, BASE 4, NEW 3, CHANGE 6, "CHANGE %" 8, and 0 for
  // the unnamed marker column.
  std::array<std::size_t, 6> widths{5, 4, 3, 6, 8, 0};  // the headers' own widths
  for (const GroupComparison& g : comparison.groups) {
    // A side without the group gives nullopt, shown as "-".
    const std::optional<std::uint64_t> base =
        g.base_group ? std::optional(korvel_profile::sort_figure(figure, *g.base_group)) : std::nullopt;
    const std::optional<std::uint64_t> current =
        g.new_group ? std::optional(korvel_profile::sort_figure(figure, *g.new_group)) : std::nullopt;
    std::optional<double> relative;
    // The percentage comes from the shown figure's two values, only when the base exists and is
    // nonzero. A missing new side counts as 0, so a gone group shows -100.0%. Base 200 and new 250
    // give 0.25, shown as "+25.0%".
    if (base && *base != 0) {
      relative = (static_cast<double>(current.value_or(0)) - static_cast<double>(*base)) / static_cast<double>(*base);
    }
    rows.push_back({printable(g.name), base ? fmt::format("{}", *base) : "-", current ? fmt::format("{}", *current) : "-",
                    signed_count(shown_change(figure, g.change)), percent_text(relative), marker(g.status)});
    // Column 0 is left out: the group width is worked out separately below.
    for (std::size_t c = 1; c < widths.size(); ++c) widths[c] = std::max(widths[c], Table::display_width(rows.back()[c]));
  }
  // The group column takes what the others leave of the line.
  std::size_t others = 0;
  // Each column counts with two columns of gap; e.g. widths 4,3,6,8,4 make 6+5+8+10+6 = 33,
  // leaving 80-33 = 47 for the group names.
  for (std::size_t c = 1; c < widths.size(); ++c) others += widths[c] + 2;
  // When no group has a marker, the empty last column adds no gap.
  if (widths.back() == 0) others -= 2;  // no marker column at all
  // The floor of 12 keeps names readable when the other columns fill the line, at the cost of a
  // line wider than 80.
  const std::size_t group_width = std::max<std::size_t>(kNarrowWidth > others ? kNarrowWidth - others : 0, 12);

  Table table;
  table.column("GROUP", Align::Left);
  for (const char* header : {"BASE", "NEW", "CHANGE", "CHANGE %"}) table.column(header, Align::Right);
  table.column("", Align::Left);
  for (auto& row : rows) {
    // Names are cut here, after the widths were measured from the printable names.
    row[0] = shortened(row[0], group_width);
    table.row(std::move(row));
  }
  table.render(out);
}

// Columns are GROUP and STATUS, then BASE, NEW and CHANGE of each figure, plus a % column for
// figures with a relative change; the row cells below must follow the same order.
void wide_groups(std::string& out, const QueryComparison& comparison) {
  using Align = Table::Align;
  Table table;
  table.column("GROUP", Align::Left);
  table.column("STATUS", Align::Left);
  for (const Figure& figure : kFigures) {
    table.column(fmt::format("BASE {}", figure.header), Align::Right);
    table.column(fmt::format("NEW {}", figure.header), Align::Right);
    table.column(fmt::format("CHANGE {}", figure.header), Align::Right);
    if (figure.relative != nullptr) table.column(fmt::format("{} %", figure.header), Align::Right);
  }
  for (const GroupComparison& g : comparison.groups) {
    std::vector<std::string> row{printable(g.name), std::string(korvel_profile::status_word(g.status))};
    for (const Figure& figure : kFigures) {
      // A side without the group shows "-"; the change column is always filled.
      row.push_back(g.base_group ? table_value(figure, *g.base_group) : "-");
      row.push_back(g.new_group ? table_value(figure, *g.new_group) : "-");
      row.push_back(table_change(figure, g.change));
      if (figure.relative != nullptr) row.push_back(percent_text(figure.relative(g.change)));
    }
    table.row(std::move(row));
  }
  table.render(out);
}

// One side's totals object, holding its file name and the samples listed for that side.
void write_totals_json(JsonWriter& json, const ReportTotals& totals, const std::string& name,
                       const std::vector<korvel_profile::SampleRecord>& samples) {
  json.begin_object();
  json.key("file");
  json.string(name);
  json.key("clock_hz");
  json.number(totals.clock_hz);
  json.key("tile_count");
  json.number(totals.tile_count);
  json.key("sample_count");
  json.number(totals.sample_count);
  json.key("matched_sample_count");
  json.number(totals.matched_sample_count);
  json.key("profile_span_cycles");
  json.number(totals.profile_span_cycles);
  json.key("profile_span_ms");
  json.number(totals.profile_span_ms);
  json.key("samples");
  json.begin_array();
  for (const auto& sample : samples) write_sample_json(json, sample);
  json.end_array();
  json.end_object();
}

// Writes the change of every figure in kFigures order, then a relative_ key for each of the four
// figures that have one, with null where the relative change is absent.
void write_change_json(JsonWriter& json, const GroupChange& change) {
  json.begin_object();
  for (const Figure& figure : kFigures) {
    json.key(figure.field);
    if (figure.count_change != nullptr) {
      json.number(figure.count_change(change));
    } else {
      json.number(figure.real_change(change));
    }
  }
  for (const Figure& figure : kFigures) {
    if (figure.relative == nullptr) continue;
    json.key(fmt::format("relative_{}", figure.field));
    if (const auto relative = figure.relative(change)) {
      json.number(*relative);
    } else {
      json.null();
    }
  }
  json.end_object();
}

}  // namespace

// The text report; `wide` picks the table of every figure over the narrow table of one figure.
std::string comparison_table(const QueryComparison& comparison, const korvel_profile::Query& query,
                             const DiffSources& sources, bool wide) {
  std::string out;
  append_totals(out, comparison, sources);
  // With different clock rates, millisecond figures do not line up, so the report says cycles are
  // compared.
  if (comparison.base_totals.clock_hz != comparison.new_totals.clock_hz) {
    out += "the clocks differ: the profiles are compared in cycles\n";
  }
  if (comparison.at_offset) out += fmt::format("running at offset {} cycles\n", *comparison.at_offset);
  if (query.group_by == korvel_profile::GroupBy::Metadata) {
    // value_or keeps this line printable when no metadata key was set.
    out += fmt::format("grouped by metadata \"{}\"\n", printable(query.metadata_key.value_or("")));
  }
  const SortBy figure = shown_figure(query.sort_by);
  // The heading names the shown figure, the grouping and the order, e.g. "phase cycles per <group
  // word>, largest change first".
  out += fmt::format("\n{} per {}, {}\n", figure_label(figure), korvel_profile::group_by_word(query.group_by),
                     query.sort_by == SortBy::Name ? "by name" : "largest change first");
  // No groups replaces both tables with one message; the sample lists still follow.
  if (comparison.groups.empty()) {
    out += "no matching samples in either profile\n";
  } else if (wide) {
    wide_groups(out, comparison);
  } else {
    narrow_groups(out, comparison, figure);
  }
  // A side with no listed samples gets no heading and no table.
  const auto samples = [&](const char* side, const std::vector<korvel_profile::SampleRecord>& listed) {
    if (listed.empty()) return;
    out += fmt::format("\nlongest {} samples of {}\n", listed.size(), side);
    append_samples_table(out, listed);
  };
  samples("base", comparison.base_samples);
  samples("new", comparison.new_samples);
  return out;
}

// One object with base and new totals, at_offset (null when unset) and a groups array. Each group
// holds its name, dimensions, status, its base and new summaries (null for a missing side) and its
// change.
std::string comparison_json(const QueryComparison& comparison, const DiffSources& sources) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("base");
  write_totals_json(json, comparison.base_totals, sources.base_name, comparison.base_samples);
  json.key("new");
  write_totals_json(json, comparison.new_totals, sources.new_name, comparison.new_samples);
  json.key("at_offset");
  if (comparison.at_offset) {
    json.number(*comparison.at_offset);
  } else {
    json.null();
  }
  json.key("groups");
  json.begin_array();
  for (const GroupComparison& g : comparison.groups) {
    json.begin_object();
    json.key("name");
    json.string(g.name);
    json.key("dimensions");
    json.begin_object();
    // Dimensions are written in the iteration order of g.dimensions, as string values.
    for (const auto& [name, value] : g.dimensions) {
      json.key(name);
      json.string(value);
    }
    json.end_object();
    json.key("status");
    json.string(korvel_profile::status_word(g.status));
    json.key("base");
    if (g.base_group) {
      write_group_json(json, *g.base_group);
    } else {
      json.null();
    }
    json.key("new");
    if (g.new_group) {
      write_group_json(json, *g.new_group);
    } else {
      json.null();
    }
    json.key("change");
    write_change_json(json, g.change);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return out;
}

// The header holds the union of every group's dimension keys, sorted by the std::set, so every row
// has the same columns; a group lacking a key leaves that field empty.
std::string comparison_csv(const QueryComparison& comparison) {
  std::set<std::string> dimension_keys;
  for (const auto& g : comparison.groups) {
    for (const auto& [name, value] : g.dimensions) dimension_keys.insert(name);
  }
  std::string out = "name";
  for (const auto& name : dimension_keys) out += ',' + csv_field(name);
  out += ",status";
  // {0} is reused: base_x,new_x,change_x per figure. All relative columns come after every figure,
  // unlike the wide table, and the row loop below keeps this order.
  for (const Figure& figure : kFigures) out += fmt::format(",base_{0},new_{0},change_{0}", figure.field);
  for (const Figure& figure : kFigures) {
    if (figure.relative != nullptr) out += fmt::format(",relative_{}", figure.field);
  }
  out += '\n';
  for (const auto& g : comparison.groups) {
    out += csv_field(g.name);
    for (const auto& name : dimension_keys) {
      out += ',';
      const auto found = g.dimensions.find(name);
      if (found != g.dimensions.end()) out += csv_field(found->second);
    }
    out += ',';
    out += korvel_profile::status_word(g.status);
    for (const Figure& figure : kFigures) {
      out += ',';
      // A missing side leaves the field empty rather than "-".
      if (g.base_group) out += csv_value(figure, *g.base_group);
      out += ',';
      if (g.new_group) out += csv_value(figure, *g.new_group);
      out += ',';
      out += csv_change(figure, g.change);
    }
    for (const Figure& figure : kFigures) {
      if (figure.relative == nullptr) continue;
      out += ',';
      // An absent relative change leaves an empty field.
      if (const auto relative = figure.relative(g.change)) out += json_double(*relative);
    }
    out += '\n';
  }
  return out;
}

}  // namespace korvel_tool
