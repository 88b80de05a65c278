// What the korvel-profile subcommands share: exit statuses, failures,
// loading a profile with progress, and writing the result.
//
// Each subcommand lives in its own file and is added to the program by one
// `add_*_command` function, which declares its options on the app and returns
// how to run it once the command line is parsed.
#ifndef KORVEL_TOOLS_COMMAND_H_
#define KORVEL_TOOLS_COMMAND_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_report.h"

namespace CLI {
class App;
}

namespace korvel_tool {

inline constexpr int kCalibrationFailed = 1;
inline constexpr int kUsageOrInputError = 2;
inline constexpr int kRegressionFound = 3;  // diff or calibration diff --fail-above found growth

// An error the command reports on stderr, as "korvel-profile: <message>",
// before exiting with `status`.
struct Failure {
  int status;
  std::string message;
};

inline std::optional<Failure> usage(std::string message) {
  return Failure{kUsageOrInputError, std::move(message)};
}

// A parsed subcommand's work; a failure, or nothing when it succeeded.
using CommandRunner = std::function<std::optional<Failure>()>;

struct Subcommand {
  CLI::App* app = nullptr;  // owned by the parent app
  CommandRunner run;
};

Subcommand add_query_command(CLI::App& app);
Subcommand add_calibrate_command(CLI::App& app);
Subcommand add_generate_command(CLI::App& app);
Subcommand add_diff_command(CLI::App& app);
Subcommand add_calibration_command(CLI::App& app);
Subcommand add_timeline_command(CLI::App& app);
Subcommand add_export_command(CLI::App& app);
Subcommand add_report_command(CLI::App& app);

// A command-line number: plain decimal digits as in the profile files, at
// most `max`; nothing for any other text.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// Reads the profile at `path` ("-" for standard input), showing progress on
// stderr when the load takes over a second and stderr is a terminal.
std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileReport& report);

// Reads several profiles at the same time, one thread each, with one shared
// progress line. Fails with the message of the first path (in list order)
// that cannot be read.
std::optional<Failure> load_profiles(const std::vector<std::string>& paths,
                                     std::vector<korvel_package::ProfileReport>& reports);

// Writes `text` to stdout and ends the process with `status`, or with 2 and a
// message when the output cannot be written. A loaded profile can hold a gigabyte in
// millions of small allocations; the system takes them back far faster than
// freeing them one by one, so nothing is destroyed on this path.
[[noreturn]] void finish_with(const std::string& text, int status = 0);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_COMMAND_H_
