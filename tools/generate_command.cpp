// korvel-profile generate: a synthetic profile of a bulk-synchronous program.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "command.h"
#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"

namespace korvel_tool {
namespace {

struct GenerateOptions {
  korvel_package::SyntheticProfileOptions synthetic;
  std::string output = "-";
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
std::optional<Failure> check_size(const korvel_package::SyntheticProfileOptions& options) {
  // Up to 3 * 2^64 samples: counted in long double, which holds them exactly enough.
  const long double samples = static_cast<long double>(options.tile_count) * options.superstep_count * 3;
  const long double bytes = samples * sizeof(korvel_package::CycleSample);
  const std::uint64_t usable = usable_memory_bytes();
  if (bytes <= static_cast<long double>(usable)) return std::nullopt;
  return usage(fmt::format(
      "generate: --tiles {} and --supersteps {} make at least {:.0f} samples, which need more than {:.0f} MB of memory; "
      "{} MB are available",
      options.tile_count, options.superstep_count, static_cast<double>(samples), static_cast<double>(bytes / 1e6),
      usable / 1'000'000));
}

std::optional<Failure> run_generate(const GenerateOptions& options) {
  if (auto failure = check_size(options.synthetic)) return failure;
  korvel_package::ProfileReport report;
  {
    Activity doing("generating the profile");
    report = korvel_package::generate_profile(options.synthetic);
  }
  const std::string target = options.output == "-" ? std::string("<stdout>") : options.output;
  if (auto failure = write_output_file(options.output, [&](std::FILE* file) -> std::optional<Failure> {
        auto written = korvel_package::write_profile(report, file, target);
        if (!written.ok()) return Failure{kUsageOrInputError, std::move(written.error)};
        return std::nullopt;
      })) {
    return failure;
  }
  finish_with({});
}

}  // namespace

Subcommand add_generate_command(CLI::App& app) {
  auto options = std::make_shared<GenerateOptions>();
  CLI::App* command = app.add_subcommand("generate", "Write a synthetic profile of a bulk-synchronous program.");
  command->add_option("--tiles", options->synthetic.tile_count, "Number of tiles (default 1472)");
  command->add_option("--supersteps", options->synthetic.superstep_count, "Number of supersteps (default 400)");
  command->add_option("--seed", options->synthetic.seed, "Random seed (default 1)");
  command->add_option("--slow-kernel", options->synthetic.slowed_kernel,
                      "Make every step of this kernel take --slow-percent of its cycles");
  command->add_option("--slow-percent", options->synthetic.slowed_percent,
                      "Percent of its usual cycles that --slow-kernel takes (default 100)");
  command->add_option("--add-kernel", options->synthetic.added_kernel,
                      "End every superstep of every tile with one step of this new kernel");
  command->add_option("--add-kernel-cycles", options->synthetic.added_kernel_cycles,
                      "Typical cycles of the --add-kernel step (default 3000)");
  command->add_option("-o,--output", options->output, "Output file; - (default) writes standard output");
  return {command, [options] { return run_generate(*options); }};
}

}  // namespace korvel_tool
