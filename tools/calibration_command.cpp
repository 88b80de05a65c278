// korvel-profile calibration merge|lookup|diff|show: working with calibration stores.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "help_text.h"
#include "options.h"
#include "picture_options.h"
#include "output/calibration_output.h"
#include "korvel/profile/calibration_partial.h"
#include "korvel/profile/calibration_store.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

using korvel_profile::CalibrationDiff;
using korvel_profile::CalibrationStore;
using korvel_profile::DiffRow;
using korvel_profile::NamedStore;

// One options object is shared by all four calibration subcommands, and each run function reads
// only its own fields. merge uses merge_inputs, lookup and show use store, and diff uses base,
// next, min_samples, fail_above and wide.
struct CalibrationOptions {
  std::vector<std::string> merge_inputs;
  // Left as "-", the writers receive the same value calibrate passes when no -o is given, so the
  // subcommand prints to standard output.
  std::string output = "-";  // of every calibration subcommand
  std::string store;
  std::string kernel;
  std::vector<std::string> dimensions;
  std::string base;
  std::string next;
  std::uint64_t min_samples = 0;
  // Empty means no limit: run_diff then counts no regressions and never returns kRegressionFound.
  std::optional<double> fail_above;
  std::string format = "table";
  bool wide = false;
};

// Any read failure becomes an input error rather than a calibration failure. The caller's store is
// assigned only on success, so on failure it keeps whatever it held before.
std::optional<Failure> read_store(const std::string& path, CalibrationStore& store) {
  auto read = korvel_profile::read_calibration_store(path);
  if (!read.ok()) return Failure{kUsageOrInputError, std::move(read.error)};
  store = std::move(*read.value);
  return std::nullopt;
}

// Writes `text` to the output file (standard output by default).
std::optional<Failure> print(const CalibrationOptions& options, const std::string& text) {
  // The callback itself never fails, so the only Failure this can return is one from
  // write_output_file opening or writing the destination.
  return write_output_file(options.output, [&](std::FILE* file) -> std::optional<Failure> {
    std::fwrite(text.data(), 1, text.size(), file);
    return std::nullopt;
  });
}

// ---------------------------------------------------------------------------
// merge

std::optional<Failure> run_merge(const CalibrationOptions& options) {
  // The vector is sized up front and each entry is filled in place. The loop returns at the first
  // file that cannot be read, so no merging is attempted unless every input was read.
  std::vector<NamedStore> inputs(options.merge_inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // As messages show it: the library names files as it is given them.
    inputs[i].file = printable(options.merge_inputs[i]);
    if (auto failure = read_store(options.merge_inputs[i], inputs[i].store)) return failure;
  }
  // Read errors were input errors, but a refusal to merge (different targets, builds or clocks, or
  // a profile counted twice) is a calibration failure, matching exit 1 in the help.
  auto merged = korvel_profile::merge_stores(inputs);
  if (!merged.ok()) return Failure{kCalibrationFailed, std::move(merged.error)};
  return write_store_file(*merged.value, options.output);
}

// ---------------------------------------------------------------------------
// lookup

std::optional<Failure> run_lookup(const CalibrationOptions& options) {
  // An ordered map of the requested dimensions. Its entries are compared against each key's
  // dimensions by the lookup.
  std::map<std::string, std::string> dimensions;
  for (const std::string& given : options.dimensions) {
    const std::size_t equals = given.find('=');
    // A pair needs an '=' after at least one character of name. "block=3" gives equals = 5, name
    // "block" and value "3". "=3" and "block" are rejected, while "block=" is accepted with an
    // empty value.
    if (equals == std::string::npos || equals == 0) {
      return usage(fmt::format("--dimension: expected NAME=VALUE, got \"{}\"", printable(given)));
    }
    // emplace reports false for a name already present, so "block=3 block=4" fails on the second
    // pair instead of silently keeping the first.
    if (!dimensions.emplace(given.substr(0, equals), given.substr(equals + 1)).second) {
      return usage(fmt::format("--dimension: \"{}\" given twice", printable(given.substr(0, equals))));
    }
  }
  CalibrationStore store;
  if (auto failure = read_store(options.store, store)) return failure;
  // The miss kind chooses between the two messages below: the kernel has no measurement at all, or
  // it has some but none matching the given dimensions.
  korvel_profile::LookupMiss miss = korvel_profile::LookupMiss::NoKernel;
  const auto found = korvel_profile::lookup_calibration(store, options.kernel, dimensions, &miss);
  if (!found && miss == korvel_profile::LookupMiss::NoKernel) {
    return Failure{kCalibrationFailed, fmt::format("no measurement for kernel {}", printable(options.kernel))};
  }
  if (!found) {
    return Failure{kCalibrationFailed, fmt::format("no measurement for kernel {} with {}", printable(options.kernel),
                                                   pairs_text(dimensions))};
  }

  // The measurement is written only after the lookup succeeded, so a miss leaves the output
  // untouched.
  return write_text_file(options.output, [&](TextOutput& out) {
    if (options.format == "json") {
      write_lookup_json(out, *found);
    } else {
      write_lookup_table(out, *found);
    }
  });
}

// ---------------------------------------------------------------------------
// diff

std::optional<Failure> run_diff(const CalibrationOptions& options) {
  CalibrationStore base;
  CalibrationStore next;
  // The base store is read first, so when both paths are bad the error names the base.
  if (auto failure = read_store(options.base, base)) return failure;
  if (auto failure = read_store(options.next, next)) return failure;
  const CalibrationDiff diff = korvel_profile::diff_calibrations(base, next, options.min_samples);
  std::size_t regressions = 0;
  // Regressions are counted before anything is written, but the count only decides the exit status
  // afterwards.
  if (options.fail_above) {
    for (const DiffRow& row : diff.rows) regressions += korvel_profile::median_grew_above(row, *options.fail_above) ? 1 : 0;
  }

  // The paths as given travel with the stores so that the table and JSON can name each side.
  const StoreComparison comparison{base, next, options.base, options.next, diff};
  // The comparison is written before the regression check, so with --fail-above the full table
  // still appears even when the command exits with 3.
  if (auto failure = write_text_file(options.output, [&](TextOutput& out) {
        if (options.format == "json") {
          write_store_diff_json(out, comparison);
        } else {
          write_store_diff_table(out, comparison, options.wide);
        }
      })) {
    return failure;
  }
  if (regressions > 0) {
    // The keys that failed, as diff lists its groups, in the table's order.
    std::string message = fmt::format("the median of {} key{} grew by more than {}%:", regressions,
                                      regressions == 1 ? "" : "s", *options.fail_above);
    // The loop walks diff.rows again with the same test as the count, so the listed keys match the
    // count and keep the table's order.
    for (const DiffRow& row : diff.rows) {
      if (!korvel_profile::median_grew_above(row, *options.fail_above)) continue;
      message += fmt::format(
          "\n  {}: median {} -> {} cycles ({})", key_text(row.key), row.base->median_cycles, row.next->median_cycles,
          percent_change_text(korvel_profile::percent_change(row.base->median_cycles, row.next->median_cycles)));
    }
    // kRegressionFound is the exit 3 that the help text promises for --fail-above.
    return Failure{kRegressionFound, std::move(message)};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// show

std::optional<Failure> run_show(const CalibrationOptions& options) {
  CalibrationStore store;
  if (auto failure = read_store(options.store, store)) return failure;
  // Like calibrate without a store format, the store's partial calibration is finished into a
  // database with the store's own target and build id. A store holding no profile fails here with
  // exit 1.
  auto database = korvel_profile::finish_calibration(store.partial, store.target, store.build_id);
  if (!database.ok()) return Failure{kCalibrationFailed, std::move(database.error)};
  return print(options, options.format == "json" ? calibration_json(*database.value)
                                                 : calibration_table(*database.value, options.wide));
}

}  // namespace

Subcommand add_calibration_command(CLI::App& app) {
  auto options = std::make_shared<CalibrationOptions>();
  CLI::App* command = app.add_subcommand("calibration", "Merge, look up, compare and show calibration stores.");
  // The parser demands exactly one of merge, lookup, diff or show after calibration.
  command->require_subcommand(1);

  CLI::App* merge = command->add_subcommand("merge", "Merge calibration stores of one target, build and clock exactly.");
  // One or more stores, read and merged in the order given.
  merge->add_option("STORE", options->merge_inputs, "Calibration stores to merge")->required();
  add_output_option(*merge, options->output, "Write the merged store to FILE instead of standard output");

  CLI::App* lookup = command->add_subcommand(
      "lookup", "A kernel's measurement, or the kernel's samples pooled over the keys that include the dimensions.");
  lookup->add_option("STORE", options->store, "Calibration store")->required();
  lookup->add_option("--kernel", options->kernel, "Kernel name")->required();
  // The option can be repeated, and each NAME=VALUE is appended to dimensions for run_lookup to
  // split and check.
  lookup->add_option("--dimension", options->dimensions, "Only keys with this dimension, NAME=VALUE; repeat for several (default: the kernel's own key)")->type_name("NAME=VALUE");
  lookup->add_option("--format", options->format, "table (default) or json")->check(CLI::IsMember({"table", "json"}));
  add_output_option(*lookup, options->output, "Write the measurement to FILE instead of standard output");

  CLI::App* diff = command->add_subcommand("diff", "Compare two calibration stores key by key.");
  diff->add_option("BASE", options->base, "The store compared against")->required();
  diff->add_option("NEW", options->next, "The store compared")->required();
  // The bounds are 0 to kMax64, so 0, the default, filters no key by sample count.
  add_whole_option(*diff, "--min-samples", 0, kMax64, [options](std::uint64_t n) { options->min_samples = n; },
                   "Skip keys with fewer samples in either store (default 0)");
  // The callback only fires when the option is given, which is what turns fail_above from empty
  // into a limit.
  add_decimal_option(*diff, "--fail-above", "PCT", kMaxPercent, [options](double pct) { options->fail_above = pct; },
                     "Exit 3 when a key's median grew by more than PCT per cent (default: no limit)");
  diff->add_option("--format", options->format, "table (default) or json")->check(CLI::IsMember({"table", "json"}));
  diff->add_flag("--wide", options->wide, "Show every figure and the full texts, without fitting 80 columns");
  add_output_option(*diff, options->output, "Write the comparison to FILE instead of standard output");

  CLI::App* show = command->add_subcommand("show", "Print a store as calibrate prints its database.");
  show->add_option("STORE", options->store, "Calibration store")->required();
  show->add_option("--format", options->format, "table (default) or json")->check(CLI::IsMember({"table", "json"}));
  show->add_flag("--wide", options->wide, "Show the full texts, without fitting 80 columns");
  add_output_option(*show, options->output, "Write the database to FILE instead of standard output");

  // The parent's help lists every exit status its subcommands can produce, while each subcommand's
  // help below lists only its own.
  set_help(*command,
           {{{"korvel-profile calibration merge day1.json day2.json -o build42.json", "Two stores of one build as one."},
             {"korvel-profile calibration lookup build42.json --kernel gemm-f16 --dimension block=3",
              "The measurement of one kernel and key."},
             {"korvel-profile calibration diff build42.json build43.json --fail-above 5",
              "Compare two builds' medians; exit 3 when one grew by more than 5%."}},
            {exit_success(), {1, "the stores cannot be merged, or no measurement was found"}, exit_usage(),
             {3, "calibration diff --fail-above found a median that grew too much"}}});
  set_help(*merge, {{{"korvel-profile calibration merge day1.json day2.json -o build42.json",
                      "The measurements of both days, counted exactly once, in one store."},
                     {"korvel-profile calibration merge shards/*.json > all.json", "Every shard's store, on standard output."}},
                    {exit_success(),
                     {1, "the stores are of different targets, builds or clocks, or count a profile twice"},
                     exit_usage()}});
  set_help(*lookup, {{{"korvel-profile calibration lookup build42.json --kernel gemm-f16",
                       "The kernel's measurement, pooled over its keys if it has no key of its own."},
                      {"korvel-profile calibration lookup build42.json --kernel gemm-f16 --dimension block=3 --format json",
                       "One key's measurement as JSON, for scripts."}},
                     {exit_success(), {1, "no measurement for the kernel (or for those dimensions)"}, exit_usage()}});
  set_help(*diff, {{{"korvel-profile calibration diff build42.json build43.json", "Every key's median in both stores."},
                    {"korvel-profile calibration diff build42.json build43.json --min-samples 20 --fail-above 5",
                     "A gate for CI: exit 3 when a key with at least 20 samples got more than 5% slower."}},
                   {exit_success(), exit_usage(), {3, "--fail-above found a median that grew by more than the limit"}}});
  set_help(*show, {{{"korvel-profile calibration show build42.json", "The store as calibrate prints its database."},
                    {"korvel-profile calibration show build42.json --format json -o build42-database.json",
                     "The database as JSON in a file."}},
                   {exit_success(), {1, "the store holds no profile"}, exit_usage()}});
  // The subcommand pointers are captured so that after parsing the one that ran can be found with
  // parsed(). The final usage return covers a parse in which none of them ran.
  return {command, [options, merge, lookup, diff, show]() -> std::optional<Failure> {
            if (merge->parsed()) return run_merge(*options);
            if (lookup->parsed()) return run_lookup(*options);
            if (diff->parsed()) return run_diff(*options);
            if (show->parsed()) return run_show(*options);
            return usage("calibration: expected merge, lookup, diff or show");
          }};
}

}  // namespace korvel_tool
