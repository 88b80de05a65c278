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
#include "options.h"
#include "output/json_writer.h"
#include "korvel/profile/calibration_partial.h"
#include "korvel/profile/calibration_store.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

using korvel_profile::CalibrationKey;
using korvel_profile::CalibrationDiff;
using korvel_profile::CalibrationMeasurement;
using korvel_profile::CalibrationStore;
using korvel_profile::DiffPresence;
using korvel_profile::DiffRow;
using korvel_profile::NamedStore;
using korvel_profile::percent_change;

struct CalibrationOptions {
  std::vector<std::string> merge_inputs;
  std::string merge_output;
  std::string store;
  std::string kernel;
  std::vector<std::string> dimensions;
  std::string base;
  std::string next;
  std::uint64_t min_samples = 0;
  std::optional<double> fail_above;
  std::string format = "table";
};

std::optional<Failure> read_store(const std::string& path, CalibrationStore& store) {
  auto read = korvel_profile::read_calibration_store(path);
  if (!read.ok()) return Failure{kUsageOrInputError, std::move(read.error)};
  store = std::move(*read.value);
  return std::nullopt;
}

// Writes `text` to stdout; a failure when it cannot.
std::optional<Failure> print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return usage("cannot write the output");
  return std::nullopt;
}

std::string dimensions_text(const std::map<std::string, std::string>& dimensions) {
  std::string text;
  for (const auto& [name, value] : dimensions) {
    if (!text.empty()) text += ' ';
    text += printable(name) + '=' + printable(value);
  }
  return text;
}

// Rows of cells, the first left-aligned, the rest right-aligned but for the
// columns in `left`.
std::string aligned(const std::vector<std::vector<std::string>>& rows, std::size_t left_columns) {
  std::vector<std::size_t> widths;
  const auto width = [](const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      const std::size_t pad = widths[c] - width(row[c]);
      if (c >= left_columns) line.append(pad, ' ');
      line += row[c];
      if (c < left_columns) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

void write_key_json(JsonWriter& json, const CalibrationKey& key) {
  json.begin_object();
  json.key("kernel");
  json.string(key.kernel);
  json.key("dimensions");
  json.begin_object();
  for (const auto& [name, value] : key.dimensions) {
    json.key(name);
    json.string(value);
  }
  json.end_object();
  json.end_object();
}

void write_figures_json(JsonWriter& json, const CalibrationMeasurement& m) {
  json.key("samples");
  json.number(m.samples);
  json.key("minimum_cycles");
  json.number(std::uint64_t{m.minimum_cycles});
  json.key("median_cycles");
  json.number(std::uint64_t{m.median_cycles});
  json.key("p95_cycles");
  json.number(std::uint64_t{m.p95_cycles});
  json.key("maximum_cycles");
  json.number(std::uint64_t{m.maximum_cycles});
}

// ---------------------------------------------------------------------------
// merge

std::optional<Failure> run_merge(const CalibrationOptions& options) {
  std::vector<NamedStore> inputs(options.merge_inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // As messages show it: the library names files as it is given them.
    inputs[i].file = printable(options.merge_inputs[i]);
    if (auto failure = read_store(options.merge_inputs[i], inputs[i].store)) return failure;
  }
  auto merged = korvel_profile::merge_stores(inputs);
  if (!merged.ok()) return Failure{kCalibrationFailed, std::move(merged.error)};
  return write_store_file(*merged.value, options.merge_output);
}

// ---------------------------------------------------------------------------
// lookup

std::optional<Failure> run_lookup(const CalibrationOptions& options) {
  std::map<std::string, std::string> dimensions;
  for (const std::string& given : options.dimensions) {
    const std::size_t equals = given.find('=');
    if (equals == std::string::npos || equals == 0) {
      return usage(fmt::format("--dimension: expected NAME=VALUE, got \"{}\"", printable(given)));
    }
    if (!dimensions.emplace(given.substr(0, equals), given.substr(equals + 1)).second) {
      return usage(fmt::format("--dimension: \"{}\" given twice", printable(given.substr(0, equals))));
    }
  }
  CalibrationStore store;
  if (auto failure = read_store(options.store, store)) return failure;
  korvel_profile::LookupMiss miss = korvel_profile::LookupMiss::NoKernel;
  const auto found = korvel_profile::lookup_calibration(store, options.kernel, dimensions, &miss);
  if (!found && miss == korvel_profile::LookupMiss::NoKernel) {
    return Failure{kCalibrationFailed, fmt::format("no measurement for kernel {}", printable(options.kernel))};
  }
  if (!found) {
    return Failure{kCalibrationFailed, fmt::format("no measurement for kernel {} with {}", printable(options.kernel),
                                                   dimensions_text(dimensions))};
  }

  std::string out;
  if (options.format == "json") {
    JsonWriter json(out);
    json.begin_object();
    json.key("key");
    write_key_json(json, found->measurement.key);
    json.key("match");
    json.string(found->exact ? "exact" : "fallback");
    json.key("pooled_key_count");
    json.number(std::uint64_t{found->pooled_keys.size()});
    json.key("pooled_keys");
    json.begin_array();
    for (const CalibrationKey& key : found->pooled_keys) write_key_json(json, key);
    json.end_array();
    write_figures_json(json, found->measurement);
    json.end_object();
  } else {
    const CalibrationMeasurement& m = found->measurement;
    const std::string key = printable(m.key.kernel) + (m.key.dimensions.empty() ? "" : " " + dimensions_text(m.key.dimensions));
    out = found->exact ? fmt::format("{}: exact match\n\n", key)
                       : fmt::format("{}: fallback, pooled over {} key{}\n\n", key, found->pooled_keys.size(),
                                     found->pooled_keys.size() == 1 ? "" : "s");
    out += aligned({{"SAMPLES", "MIN", "MEDIAN", "P95", "MAX"},
                    {fmt::format("{}", m.samples), fmt::format("{}", m.minimum_cycles),
                     fmt::format("{}", m.median_cycles), fmt::format("{}", m.p95_cycles),
                     fmt::format("{}", m.maximum_cycles)}},
                   0);
    if (!found->exact) {
      out += "\npooled keys\n";
      for (const CalibrationKey& pooled : found->pooled_keys) {
        out += "  " + printable(pooled.kernel) + (pooled.dimensions.empty() ? "" : " " + dimensions_text(pooled.dimensions)) + '\n';
      }
    }
  }
  return print(out);
}

// ---------------------------------------------------------------------------
// diff

const char* presence_word(DiffPresence presence) {
  switch (presence) {
    case DiffPresence::Both: return "both";
    case DiffPresence::OnlyBase: return "only base";
    default: return "only new";
  }
}

std::string percent_text(const std::optional<double>& percent) {
  return percent ? fmt::format("{:+.1f}%", *percent) : std::string("n/a");
}

std::string clock_words(std::uint64_t clock_hz) { return fmt::format("{} Hz", clock_hz); }

void write_change_json(JsonWriter& json, const char* name, std::uint32_t base, std::uint32_t next) {
  json.key((std::string(name) + "_change_cycles").c_str());
  // As a double: a change can be negative, and JsonWriter numbers are unsigned.
  json.number(static_cast<double>(next) - static_cast<double>(base));
  json.key((std::string(name) + "_change_percent").c_str());
  const auto percent = percent_change(base, next);
  if (percent) {
    json.number(*percent);
  } else {
    json.null();
  }
}

std::optional<Failure> run_diff(const CalibrationOptions& options) {
  CalibrationStore base;
  CalibrationStore next;
  if (auto failure = read_store(options.base, base)) return failure;
  if (auto failure = read_store(options.next, next)) return failure;
  const CalibrationDiff diff = korvel_profile::diff_calibrations(base, next, options.min_samples);
  std::size_t regressions = 0;
  if (options.fail_above) {
    for (const DiffRow& row : diff.rows) regressions += korvel_profile::median_grew_above(row, *options.fail_above) ? 1 : 0;
  }

  std::string out;
  if (options.format == "json") {
    JsonWriter json(out);
    json.begin_object();
    for (const auto* side : {&base, &next}) {
      json.key(side == &base ? "base" : "new");
      json.begin_object();
      json.key("file");
      json.string(side == &base ? options.base : options.next);
      json.key("target");
      json.string(side->target);
      json.key("build_id");
      json.string(side->build_id);
      json.key("clock_hz");
      json.number(side->partial.clock_hz);
      json.end_object();
    }
    json.key("clocks_differ");
    json.boolean(diff.clocks_differ);  // compared in cycles all the same
    json.key("keys");
    json.begin_array();
    for (const DiffRow& row : diff.rows) {
      json.begin_object();
      json.key("key");
      write_key_json(json, row.key);
      json.key("in");
      json.string(presence_word(row.presence));
      for (const auto& [name, side] : {std::pair{"base", &row.base}, std::pair{"new", &row.next}}) {
        json.key(name);
        if (!*side) {
          json.null();
          continue;
        }
        json.begin_object();
        json.key("samples");
        json.number((*side)->samples);
        json.key("median_cycles");
        json.number(std::uint64_t{(*side)->median_cycles});
        json.key("p95_cycles");
        json.number(std::uint64_t{(*side)->p95_cycles});
        json.key("maximum_cycles");
        json.number(std::uint64_t{(*side)->maximum_cycles});
        json.end_object();
      }
      if (row.presence == DiffPresence::Both) {
        write_change_json(json, "median", row.base->median_cycles, row.next->median_cycles);
        write_change_json(json, "p95", row.base->p95_cycles, row.next->p95_cycles);
        write_change_json(json, "maximum", row.base->maximum_cycles, row.next->maximum_cycles);
      }
      json.end_object();
    }
    json.end_array();
    json.end_object();
  } else {
    out += fmt::format("base: build \"{}\" for target \"{}\" at {} ({})\n", printable(base.build_id),
                       printable(base.target), clock_words(base.partial.clock_hz), printable(options.base));
    out += fmt::format("new:  build \"{}\" for target \"{}\" at {} ({})\n", printable(next.build_id),
                       printable(next.target), clock_words(next.partial.clock_hz), printable(options.next));
    if (diff.clocks_differ) out += "the clocks differ: compared in cycles\n";
    out += '\n';
    if (diff.rows.empty()) {
      out += "no keys to compare\n";
    } else {
      std::vector<std::vector<std::string>> rows = {{"KERNEL", "DIMENSIONS", "IN", "SAMPLES", "MEDIAN", "CHANGE",
                                                     "CHANGE %", "P95", "CHANGE", "CHANGE %", "MAX", "CHANGE",
                                                     "CHANGE %"}};
      const auto pair_text = [](const DiffRow& row, auto field) {
        const std::string a = row.base ? fmt::format("{}", field(*row.base)) : "-";
        const std::string b = row.next ? fmt::format("{}", field(*row.next)) : "-";
        return a + " -> " + b;
      };
      const auto change = [](const DiffRow& row, auto field) -> std::pair<std::string, std::string> {
        if (row.presence != DiffPresence::Both) return {"", ""};
        const std::uint32_t a = field(*row.base);
        const std::uint32_t b = field(*row.next);
        const long long delta = static_cast<long long>(b) - static_cast<long long>(a);
        return {fmt::format("{:+}", delta), percent_text(percent_change(a, b))};
      };
      const auto median = [](const CalibrationMeasurement& m) { return m.median_cycles; };
      const auto p95 = [](const CalibrationMeasurement& m) { return m.p95_cycles; };
      const auto maximum = [](const CalibrationMeasurement& m) { return m.maximum_cycles; };
      for (const DiffRow& row : diff.rows) {
        const auto [dm, pm] = change(row, median);
        const auto [d95, p95p] = change(row, p95);
        const auto [dmax, pmax] = change(row, maximum);
        rows.push_back({printable(row.key.kernel), dimensions_text(row.key.dimensions), presence_word(row.presence),
                        pair_text(row, [](const CalibrationMeasurement& m) { return m.samples; }),
                        pair_text(row, median), dm, pm, pair_text(row, p95), d95, p95p, pair_text(row, maximum), dmax,
                        pmax});
      }
      out += aligned(rows, 3);
    }
  }
  if (auto failure = print(out)) return failure;
  if (regressions > 0) {
    // The keys that failed, as diff lists its groups, in the table's order.
    std::string message = fmt::format("the median of {} key{} grew by more than {}%:", regressions,
                                      regressions == 1 ? "" : "s", *options.fail_above);
    for (const DiffRow& row : diff.rows) {
      if (!korvel_profile::median_grew_above(row, *options.fail_above)) continue;
      const std::string key = printable(row.key.kernel) +
                              (row.key.dimensions.empty() ? "" : " " + dimensions_text(row.key.dimensions));
      message += fmt::format("\n  {}: median {} -> {} cycles ({})", key, row.base->median_cycles,
                             row.next->median_cycles,
                             percent_text(percent_change(row.base->median_cycles, row.next->median_cycles)));
    }
    return Failure{kRegressionFound, std::move(message)};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// show

std::optional<Failure> run_show(const CalibrationOptions& options) {
  CalibrationStore store;
  if (auto failure = read_store(options.store, store)) return failure;
  auto database = korvel_profile::finish_calibration(store.partial, store.target, store.build_id);
  if (!database.ok()) return Failure{kCalibrationFailed, std::move(database.error)};
  return print(options.format == "json" ? calibration_json(*database.value) : calibration_table(*database.value));
}

}  // namespace

Subcommand add_calibration_command(CLI::App& app) {
  auto options = std::make_shared<CalibrationOptions>();
  CLI::App* command = app.add_subcommand("calibration", "Merge, look up, compare and show calibration stores.");
  command->require_subcommand(1);

  CLI::App* merge = command->add_subcommand("merge", "Merge calibration stores of one target, build and clock exactly.");
  merge->add_option("STORE", options->merge_inputs, "Calibration stores to merge")->required();
  merge->add_option("-o,--output", options->merge_output, "The merged store (\"-\" for stdout)")->required();

  CLI::App* lookup = command->add_subcommand(
      "lookup", "A kernel's measurement, or the kernel's samples pooled over the keys that include the dimensions.");
  lookup->add_option("STORE", options->store, "Calibration store")->required();
  lookup->add_option("--kernel", options->kernel, "Kernel name")->required();
  lookup->add_option("--dimension", options->dimensions, "NAME=VALUE; repeat for several");
  lookup->add_option("--format", options->format, "table (default) or json")->check(CLI::IsMember({"table", "json"}));

  CLI::App* diff = command->add_subcommand("diff", "Compare two calibration stores key by key.");
  diff->add_option("BASE", options->base, "The store compared against")->required();
  diff->add_option("NEW", options->next, "The store compared")->required();
  add_whole_option(*diff, "--min-samples", 0, kMax64, [options](std::uint64_t n) { options->min_samples = n; },
                   "Skip keys with fewer samples in either store (default 0)");
  add_decimal_option(*diff, "--fail-above", "PCT", kMaxPercent, [options](double pct) { options->fail_above = pct; },
                     "Exit 3 when a key's median grew by more than PCT per cent");
  diff->add_option("--format", options->format, "table (default) or json")->check(CLI::IsMember({"table", "json"}));

  CLI::App* show = command->add_subcommand("show", "Print a store as calibrate prints its database.");
  show->add_option("STORE", options->store, "Calibration store")->required();
  show->add_option("--format", options->format, "table (default) or json")->check(CLI::IsMember({"table", "json"}));

  return {command, [options, merge, lookup, diff, show]() -> std::optional<Failure> {
            if (merge->parsed()) return run_merge(*options);
            if (lookup->parsed()) return run_lookup(*options);
            if (diff->parsed()) return run_diff(*options);
            if (show->parsed()) return run_show(*options);
            return usage("calibration: expected merge, lookup, diff or show");
          }};
}

}  // namespace korvel_tool
