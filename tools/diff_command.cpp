// korvel-profile diff: one query over two runs, group by group, and a gate
// for CI that fails when a group grew too much.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "help_text.h"
#include "output/diff_output.h"
#include "korvel/profile.h"
#include "options.h"
#include "picture_options.h"
#include "query_options.h"
#include "korvel/profile/query_words.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

using korvel_profile::GroupComparison;
using korvel_profile::GroupStatus;
using korvel_profile::GroupSummary;

// Options as CLI fills them; --fail-above and --min-cycles stay raw text and are parsed in
// run_diff, only when they were given.
struct DiffOptions {
  std::string base_profile;
  std::string new_profile;
  QueryOptions query;
  std::string format = "table";
  bool wide = false;
  std::string fail_above;
  std::string on = "p50";
  std::string min_cycles;
  std::string output = "-";
};

// The figure that --fail-above watches.
enum class GateFigure { P50, P95, PhaseCycles, WorkCycles };
// The words that parse_gate_figure accepts, shown in its error message; the two must be kept in
// step.
constexpr std::string_view kGateWords = "p50, p95, phase_cycles, work_cycles";

// Exact, case-sensitive match: "P50" is refused.
std::optional<GateFigure> parse_gate_figure(std::string_view word) {
  if (word == "p50") return GateFigure::P50;
  if (word == "p95") return GateFigure::P95;
  if (word == "phase_cycles") return GateFigure::PhaseCycles;
  if (word == "work_cycles") return GateFigure::WorkCycles;
  return std::nullopt;
}

std::uint64_t gate_value(GateFigure figure, const GroupSummary& group) {
  switch (figure) {
    case GateFigure::P50: return group.p50_cycles;
    case GateFigure::P95: return group.p95_cycles;
    case GateFigure::PhaseCycles: return group.phase_cycles;
    case GateFigure::WorkCycles: return group.work_cycles;
  }
  // Reachable only with a value outside the enum.
  return 0;
}

struct Gate {
  // percent comes from --fail-above; a min_cycles of 0 lets any new or from-zero figure above 0
  // fail.
  double percent = 0.0;
  GateFigure figure = GateFigure::P50;
  std::uint64_t min_cycles = 0;
};

// The groups that fail the gate, one line each: a group in both runs whose
// figure grew by more than the percentage, or a group that appeared (or grew
// from 0) with a figure above the floor. A group that vanished never fails.
std::vector<std::string> failing_groups(const std::vector<GroupComparison>& groups, const Gate& gate,
                                        std::string_view figure_word) {
  std::vector<std::string> lines;
  for (const GroupComparison& g : groups) {
    if (!g.new_group) continue;
    const std::uint64_t current = gate_value(gate.figure, *g.new_group);
    // A group missing from the base run counts as 0, so it takes the same path as one that grew
    // from 0.
    const std::uint64_t base = g.base_group ? gate_value(gate.figure, *g.base_group) : 0;
    if (base == 0) {
      // With --min-cycles 500, a group that appears at 500 cycles passes and one at 501 fails.
      if (current <= gate.min_cycles) continue;
      lines.push_back(g.base_group
                          ? fmt::format("{}: {} grew from 0 to {} cycles, above --min-cycles {}", printable(g.name),
                                        figure_word, current, gate.min_cycles)
                          : fmt::format("{}: appeared with {} {} cycles, above --min-cycles {}", printable(g.name),
                                        figure_word, current, gate.min_cycles));
      continue;
    }
    if (current <= base) continue;
    // current > base here, so the unsigned subtraction cannot wrap. Base 200 and current 230 give
    // 15.0%: this fails --fail-above 10 but not --fail-above 15, because the test is strictly
    // greater.
    const double grown = 100.0 * static_cast<double>(current - base) / static_cast<double>(base);
    if (grown <= gate.percent) continue;
    lines.push_back(fmt::format("{}: {} grew from {} to {} cycles (+{:.1f}%)", printable(g.name), figure_word, base,
                                current, grown));
  }
  return lines;
}

std::string display_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::optional<Failure> run_diff(const CLI::App& command, const DiffOptions& options) {
  // Standard input can be read only once, so the three possible readers are counted: a base of "-"
  // together with a query file of "-" gives 2 and is refused.
  const int from_stdin = (options.base_profile == "-") + (options.new_profile == "-") + (options.query.query_file == "-");
  if (from_stdin > 1) return usage("only one of the profiles and the query file can be read from standard input");
  korvel_profile::Query query;
  if (auto failure = build_query(command, options.query, query)) return failure;

  std::optional<Gate> gate;
  // The gate exists only when --fail-above is given; --on and --min-cycles are tied to it by
  // needs() in add_diff_command.
  if (command.count("--fail-above") > 0) {
    gate.emplace();
    if (auto failure = read_decimal("--fail-above", options.fail_above, kMaxPercent, gate->percent)) return failure;
    const auto figure = parse_gate_figure(options.on);
    if (!figure) return usage(fmt::format("--on: expected one of {}, got \"{}\"", kGateWords, options.on));
    gate->figure = *figure;
    if (command.count("--min-cycles") > 0) {
      if (auto failure = read_number("--min-cycles", options.min_cycles, kMax64, gate->min_cycles)) return failure;
    }
  }

  std::vector<korvel_package::ProfileColumns> profiles;
  // Both profiles are loaded at once, each on its own thread, with one shared progress line.
  if (auto failure = load_profiles({options.base_profile, options.new_profile}, profiles)) return failure;

  // Every group takes part in the gate, so the limit only cuts what is shown.
  korvel_profile::Query unlimited = query;
  unlimited.limit.reset();
  // A window in ms is placed by each profile's own clock.
  korvel_profile::Query base_query = unlimited, new_query = unlimited;
  // A time window given in ms is turned into cycles with each profile's own clock_hz, so the two
  // runs may get different cycle bounds.
  if (auto failure = apply_time_window(command, options.query, profiles[0].clock_hz, base_query)) return failure;
  if (auto failure = apply_time_window(command, options.query, profiles[1].clock_hz, new_query)) return failure;
  korvel_profile::QueryReport base_report, new_report;
  {
    // The new run is queried on a second thread while this one queries the base; each writes only
    // its own report, and the join comes before either report is read.
    std::thread new_side([&] { new_report = korvel_profile::query(profiles[1], new_query); });
    base_report = korvel_profile::query(profiles[0], base_query);
    new_side.join();
  }
  korvel_profile::QueryComparison comparison = korvel_profile::compare_reports(base_report, new_report, unlimited);

  std::vector<std::string> failing;
  // The gate sees every group, before the limit cuts the list.
  if (gate) failing = failing_groups(comparison.groups, *gate, options.on);
  std::uint64_t hidden_groups = 0;
  // With 40 groups and --limit 10, the first 10 in the comparison's order are shown, and 30 are
  // counted as hidden for the table.
  if (query.limit && *query.limit < comparison.groups.size()) {
    hidden_groups = comparison.groups.size() - *query.limit;
    comparison.groups.resize(static_cast<std::size_t>(*query.limit));
  }

  const DiffSources sources{display_name(options.base_profile), display_name(options.new_profile)};
  // Written as it is made, as query writes, so the output never stands whole in memory.
  if (auto failure = write_text_file(options.output, [&](TextOutput& out) {
        if (options.format == "json") {
          write_comparison_json(out, comparison, sources);
        } else if (options.format == "csv") {
          write_comparison_csv(out, comparison);
        } else {
          write_comparison_table(out, comparison, query, sources, options.wide, hidden_groups);
        }
      })) {
    return failure;
  }
  // finish_with never returns, so with no failing group the command ends here with status 0.
  if (failing.empty()) finish_with({});
  // The header names the count, with "group" or "groups", and repeats the options as given; each
  // failing group follows on its own indented line.
  std::string message = fmt::format("korvel-profile: {} {} above the limit (--fail-above {} --on {}):\n",
                                    failing.size(), failing.size() == 1 ? "group" : "groups", options.fail_above,
                                    options.on);
  for (const auto& line : failing) message += "  " + line + '\n';
  std::fputs(message.c_str(), stderr);
  // Exits with 3 after the output has been written in full.
  finish_with({}, kRegressionFound);
}

}  // namespace

Subcommand add_diff_command(CLI::App& app) {
  // The options sit behind a shared_ptr that the runner captures, so the fields CLI writes into
  // outlive this function.
  auto options = std::make_shared<DiffOptions>();
  CLI::App* command = app.add_subcommand("diff", "Compare the groups of one query over two profiles, base and new.");
  command->add_option("BASE", options->base_profile, "Profile of the run before (JSON); - reads standard input")
      ->required();
  command->add_option("NEW", options->new_profile, "Profile of the run after (JSON); - reads standard input")
      ->required();
  add_query_options(*command, options->query);
  command->add_option("--format", options->format, "table (default), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  command->add_flag("--wide", options->wide, "Show every figure in the table, not only the sort figure");
  add_output_option(*command, options->output, "Write the comparison to FILE instead of standard output");
  // The option's pointer is kept so that --on and --min-cycles can require it.
  CLI::Option* fail_above = command->add_option(
      "--fail-above", options->fail_above,
      "Exit with 3 when a group present in both grew by more than PCT percent, or a group appeared above "
      "--min-cycles (default: no limit); " + decimal_words(kMaxPercent));
  fail_above->type_name("PCT");
  command->add_option("--on", options->on, "The figure --fail-above watches: p50 (default), p95, phase_cycles or work_cycles")
      ->needs(fail_above);
  command->add_option("--min-cycles", options->min_cycles,
                      "A group that appeared fails --fail-above only when its figure exceeds this (default 0); " +
                          whole_number_words(0, kMax64))
      ->type_name("N")
      ->needs(fail_above);
  set_help(*command,
           {{{"korvel-profile diff examples/profile.json examples/profile-after.json --kind compute",
              "Compute groups of both runs, the largest change first."},
             {"korvel-profile diff base.json new.json --fail-above 10 --on p95",
              "Exit 3 when a group's p95 grew by more than 10%, listing those groups on stderr."},
             {"korvel-profile diff base.json new.json --format csv -o changes.csv", "Every figure of every group as CSV."}},
            {exit_success(), exit_usage(), {3, "--fail-above found a group that grew too much"}}});
  // The runner reads the options only after the command line has been parsed into them.
  return {command, [command, options] { return run_diff(*command, *options); }};
}

}  // namespace korvel_tool
