// korvel-profile generate: a synthetic profile of a bulk-synchronous program.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "command.h"
#include "help_text.h"
#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "options.h"
#include "output/terminal_text.h"

namespace korvel_tool {
namespace {

struct GenerateOptions {
  std::string tiles, supersteps, seed, slow_percent, add_kernel_cycles;  // numbers as given, checked when run
  std::string slowed_kernel, added_kernel;
  std::string output;
};

// Memory the process may use at most: the address-space limit, and the
// machine's memory and swap.
std::uint64_t usable_memory_bytes() {
  std::uint64_t usable = ~std::uint64_t{0};
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    usable = (std::uint64_t{info.totalram} + info.totalswap) * std::max<std::uint64_t>(info.mem_unit, 1);
  }
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    usable = std::min<std::uint64_t>(usable, limit.rlim_cur);
  }
  return usable;
}

// A profile that cannot fit is refused before anything is built. Every tile
// has at least three samples per superstep (a synchronization, an exchange
// and a compute step), each at least a CycleSample in memory: the estimate
// is a floor, so nothing that might fit is refused.
// Generating holds one tile's records at a time, and a few numbers per tile
// and per superstep: refused at once when even a floor of that cannot fit.
std::optional<Failure> check_size(const korvel_package::SyntheticProfileOptions& options) {
  // At least three samples a superstep: counted in long double, which holds
  // these sizes exactly enough.
  const long double bytes =
      static_cast<long double>(options.superstep_count) * (3 * sizeof(korvel_package::CycleSample) + 64) +
      static_cast<long double>(options.tile_count) * 8;
  const std::uint64_t usable = usable_memory_bytes();
  if (bytes <= static_cast<long double>(usable)) return std::nullopt;
  return usage(fmt::format(
      "generate: --tile-count {} and --supersteps {} need more than {:.0f} MB of memory, even a tile at a time; "
      "{} MB are available",
      options.tile_count, options.superstep_count, static_cast<double>(bytes / 1e6), usable / 1'000'000));
}

std::optional<Failure> run_generate(const CLI::App& command, const GenerateOptions& options) {
  korvel_package::SyntheticProfileOptions synthetic;
  std::uint64_t value = 0;
  if (command.count("--tile-count") > 0) {
    if (auto failure = read_whole("--tile-count", options.tiles, 1, kMax32, value)) return failure;
    synthetic.tile_count = static_cast<std::uint32_t>(value);
  }
  if (command.count("--supersteps") > 0) {
    if (auto failure = read_whole("--supersteps", options.supersteps, 1, kMax32, value)) return failure;
    synthetic.superstep_count = static_cast<std::uint32_t>(value);
  }
  if (command.count("--seed") > 0) {
    if (auto failure = read_number("--seed", options.seed, kMax64, value)) return failure;
    synthetic.seed = value;
  }
  if (command.count("--slow-percent") > 0) {
    if (auto failure = read_number("--slow-percent", options.slow_percent, kMax32, value)) return failure;
    synthetic.slowed_percent = static_cast<std::uint32_t>(value);
  }
  if (command.count("--add-kernel-cycles") > 0) {
    if (auto failure = read_number("--add-kernel-cycles", options.add_kernel_cycles, kMax32, value)) return failure;
    synthetic.added_kernel_cycles = static_cast<std::uint32_t>(value);
  }
  synthetic.slowed_kernel = options.slowed_kernel;
  synthetic.added_kernel = options.added_kernel;
  // A full-size profile is hundreds of megabytes: not for a terminal unless asked.
  if (command.count("--output") == 0 && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing a profile to a terminal; give -o FILE, or -o - for standard output");
  }
  if (command.count("--output") > 0 && options.output.empty()) return usage("--output: expected a file name, got \"\"");
  if (auto failure = check_size(synthetic)) return failure;
  const std::string output = options.output.empty() ? std::string("-") : options.output;
  const std::string target = output == "-" ? std::string("<stdout>") : output;
  const std::string shown = output == "-" ? std::string("standard output") : printable(output);
  // Tile by tile, so that a profile of any size needs the memory of one tile.
  bool out_of_memory = false;
  const korvel_package::TileSource tiles = [&](const std::function<bool(const korvel_package::TileProfile&)>& sink) {
    try {
      return korvel_package::generate_profile_tiles(synthetic,
                                                    [&](korvel_package::TileProfile& tile) { return sink(tile); });
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return false;
    }
  };
  if (auto failure = write_output_file(output, [&](std::FILE* file) -> std::optional<Failure> {
        return write_with_progress(file, "writing the profile to " + shown, [&](std::FILE* to) -> std::optional<Failure> {
          auto written = korvel_package::write_profile(synthetic.clock_hz, tiles, to, target);
          if (out_of_memory) return Failure{kUsageOrInputError, "out of memory while generating the profile"};
          if (!written.ok()) return Failure{kUsageOrInputError, input_error_message(output, std::move(written.error))};
          return std::nullopt;
        });
      })) {
    return failure;
  }
  finish_with({});
}

}  // namespace

Subcommand add_generate_command(CLI::App& app) {
  auto options = std::make_shared<GenerateOptions>();
  const korvel_package::SyntheticProfileOptions defaults;
  CLI::App* command = app.add_subcommand("generate", "Write a synthetic profile of a bulk-synchronous program.");
  add_number_option(*command, "--tile-count", options->tiles, 1, kMax32,
                    "Number of tiles (default " + std::to_string(defaults.tile_count) + ")");
  add_number_option(*command, "--supersteps", options->supersteps, 1, kMax32,
                    "Number of supersteps (default " + std::to_string(defaults.superstep_count) + ")");
  add_number_option(*command, "--seed", options->seed, 0, kMax64, "Random seed (default " + std::to_string(defaults.seed) + ")");
  command->add_option("--slow-kernel", options->slowed_kernel,
                      "Make every step of this kernel take --slow-percent of its cycles (default: none)");
  add_number_option(*command, "--slow-percent", options->slow_percent, 0, kMax32,
                    "Percent of its usual cycles that --slow-kernel takes (default " +
                        std::to_string(defaults.slowed_percent) + ")");
  command->add_option("--add-kernel", options->added_kernel,
                      "End every superstep of every tile with one step of this new kernel (default: none)");
  add_number_option(*command, "--add-kernel-cycles", options->add_kernel_cycles, 0, kMax32,
                    "Typical cycles of the --add-kernel step (default " + std::to_string(defaults.added_kernel_cycles) +
                        ")");
  command
      ->add_option("-o,--output", options->output,
                   "Output file; - writes standard output (the default when it is not a terminal)")
      ->type_name("FILE");
  set_help(*command,
           {{{"korvel-profile generate --tile-count 16 --supersteps 40 --seed 7 -o examples/profile.json",
              "The bundled example profile."},
             {"korvel-profile generate -o big.json", "A profile the size of a real run: 1472 tiles, 400 supersteps, 714 MB."},
             {"korvel-profile generate --tile-count 16 --supersteps 40 --seed 7 --slow-kernel softmax --slow-percent 150 "
              "-o after.json",
              "The same program with softmax 1.5 times slower, to try diff on."}},
            {exit_success(), exit_usage()}});
  return {command, [command, options] { return run_generate(*command, *options); }};
}

}  // namespace korvel_tool
