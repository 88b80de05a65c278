// korvel-profile pack: a profile as a packed file, which every later look
// opens in milliseconds instead of parsing the JSON again; and unpack, the
// JSON text of a profile (packed or not) back.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "help_text.h"
#include "korvel/package/packed_profile.h"
#include "korvel/package/profile_file.h"
#include "options.h"
#include "output/terminal_text.h"

namespace korvel_tool {
namespace {

// Options shared by pack and unpack; each subcommand makes its own copy, held by a shared_ptr so
// that the run callback still has it after the add function returns.
struct PackOptions {
  std::string profile;
  // "-" names standard output, so leaving out -o writes there.
  std::string output = "-";
  // Set only by unpack's --output callback. It lets unpack tell an explicit "-o -" apart from the
  // default "-", which looks the same in `output`.
  bool output_given = false;
};

// Reads the profile with progress on a terminal.
std::optional<Failure> read_columns(const PackOptions& options, korvel_package::ProfileColumns& columns) {
  {
    // The Activity lives only in this block, so it ends once the read is done or has failed.
    Activity doing("reading " + (options.profile == "-" ? std::string("standard input") : printable(options.profile)));
    // Progress on a terminal, once the read has taken a second.
    const bool show = progress_wanted();
    // Taken before the read starts, so the progress callback can measure how long the read has
    // run.
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    korvel_package::ReadProgress progress;
    if (show) {
      // Called by the reader with bytes done and total. For done 250,000,000 of total
      // 1,000,000,000 it prints "25% of 1000 MB". A total of 0 prints 100% rather than dividing by
      // zero. The MB figure uses integer division, so 2,500,000 bytes shows as 2.
      progress = [&](std::size_t done, std::size_t total) {
        // Nothing is drawn before the delay has passed, so a quick read leaves stderr untouched.
        if (std::chrono::steady_clock::now() - start < progress_delay()) return;
        shown = true;
        // "\r\x1b[K" moves back to the line start and clears it, so each update overwrites the one
        // before.
        std::fputs(fmt::format("\r\x1b[Kpacking {}: {:.0f}% of {} MB", printable(options.profile),
                               total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total),
                               total / 1'000'000)
                       .c_str(),
                   stderr);
      };
    }
    auto read = korvel_package::read_profile_columns(options.profile, progress);
    // The progress line is cleared only if one was drawn. This keeps a later message from starting
    // after stale text.
    if (shown) std::fputs("\r\x1b[K", stderr);
    // The reader's error is wrapped so that the path is escaped, and a gzip file gets advice on
    // how to read it.
    if (!read.ok()) return Failure{kUsageOrInputError, input_error_message(options.profile, std::move(read.error))};
    columns = std::move(*read.value);
  }
  return std::nullopt;
}

std::optional<Failure> run_pack(const PackOptions& options) {
  // An empty -o is refused here, before the profile is read, since it names no file.
  if (options.output.empty()) return usage("--output: expected a file name, got \"\"");
  // Unlike unpack, this refuses a terminal even with an explicit "-o -": packed bytes are never
  // written to a terminal.
  if (options.output == "-" && isatty(STDOUT_FILENO) == 1) {
    return usage("pack: not writing a packed profile to a terminal; give -o FILE");
  }
  korvel_package::ProfileColumns columns;
  if (auto failure = read_columns(options, columns)) return failure;
  Activity doing("writing " + printable(options.output));
  // The name the writer uses in its messages, since "-" would say nothing to the user.
  const std::string target = options.output == "-" ? std::string("<stdout>") : options.output;
  // write_output_file opens the destination and hands the stream to this callback. A write error
  // comes back as a failure with the input/usage status.
  if (auto failure = write_output_file(options.output, [&](std::FILE* file) -> std::optional<Failure> {
        auto written = korvel_package::write_packed_profile(columns, file, target);
        if (!written.ok()) return Failure{kUsageOrInputError, std::move(written.error)};
        return std::nullopt;
      })) {
    return failure;
  }
  finish_with({});
}

std::optional<Failure> run_unpack(const PackOptions& options) {
  if (options.output.empty()) return usage("--output: expected a file name, got \"\"");
  // A profile is megabytes of JSON: not for a terminal unless asked, as generate.
  if (!options.output_given && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing a profile to a terminal; give -o FILE, or -o - for standard output");
  }
  korvel_package::ProfileColumns columns;
  if (auto failure = read_columns(options, columns)) return failure;
  korvel_package::ProfileReport report;
  {
    Activity doing("converting the profile");
    // The columns are turned into records before writing, because write_profile takes the record
    // form.
    report = korvel_package::to_records(columns);
    // Clearing the columns frees their memory before writing, so the two forms of a large profile
    // are not both held while the file is written.
    columns = {};
  }
  Activity doing("writing " + printable(options.output));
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

// The options live in a shared_ptr that both the parser's callbacks and the returned run closure
// hold.
Subcommand add_unpack_command(CLI::App& app) {
  auto options = std::make_shared<PackOptions>();
  CLI::App* command = app.add_subcommand("unpack", "Write a profile (packed or JSON) as a JSON profile file.");
  command->add_option("PROFILE", options->profile, "Profile to write as JSON; - reads standard input")
      ->required()
      ->type_name("FILE");
  add_output_option(*command, options->output,
                    "Write the JSON profile to FILE instead of standard output (refused on a terminal unless -o -)")
      ->each([options](const std::string&) { options->output_given = true; });
  set_help(*command, {{{"korvel-profile unpack big.packed -o big.json", "The JSON profile back from a packed file."},
                       {"korvel-profile unpack big.packed | gzip > big.json.gz", "The JSON on standard output."}},
                      {exit_success(), exit_usage()}});
  return {command, [options] { return run_unpack(*options); }};
}

Subcommand add_pack_command(CLI::App& app) {
  auto options = std::make_shared<PackOptions>();
  CLI::App* command = app.add_subcommand(
      "pack", "Write a profile as a packed file, which every subcommand reads in a fraction of the time.");
  command->add_option("PROFILE", options->profile, "Profile to pack (JSON or packed); - reads standard input")
      ->required()
      ->type_name("FILE");
  add_output_option(*command, options->output,
                    "Write the packed file to FILE instead of standard output (never to a terminal)");
  set_help(*command, {{{"korvel-profile pack big.json -o big.packed", "Pack once; every subcommand then opens big.packed fast."},
                       {"korvel-profile query big.packed --kind compute", "A query over the packed file, as over the JSON."}},
                      {exit_success(), exit_usage()}});
  return {command, [options] { return run_pack(*options); }};
}

}  // namespace korvel_tool
