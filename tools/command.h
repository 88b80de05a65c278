// What the korvel-profile subcommands share: exit statuses, failures,
// loading a profile with progress, and writing the result.
//
// Each subcommand lives in its own file and is added to the program by one
// `add_*_command` function (listed in subcommands.cpp), which declares its
// options on the app and returns how to run it once the command line is parsed.
#ifndef KORVEL_TOOLS_COMMAND_H_
#define KORVEL_TOOLS_COMMAND_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"

namespace CLI {
class App;
}

namespace korvel_profile {
struct CalibrationStore;
}

namespace korvel_output {}

namespace korvel_tool {

// The subcommands write through the output layer (src/output/) and use its names as their own.
using namespace korvel_output;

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
Subcommand add_pack_command(CLI::App& app);
Subcommand add_unpack_command(CLI::App& app);

// The program's subcommands, added to `app` in the order its help lists them.
// korvel-profile's (subcommands.cpp) are all of them, and its serve hands
// `command_line` to korvel-profile-serve; that program's
// (serve/server_subcommands.cpp) are serve alone, run in process.
// `command_line`, the arguments after the program's name as parsed, is filled
// before any subcommand runs.
std::vector<Subcommand> add_subcommands(CLI::App& app, const std::vector<std::string>& command_line);

// A command-line number: plain decimal digits as in the profile files, at
// most `max`; nothing for any other text.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// Whether progress may be shown on a terminal; every subcommand's --quiet
// turns it off for the whole command.
void set_quiet(bool quiet);
bool quiet();

// Whether progress may be shown: stderr is a terminal and --quiet is off.
bool progress_wanted();

// How long a step runs before its progress shows: a second, or the
// milliseconds in KORVEL_PROGRESS_AFTER_MS (the tests' way to see it at once).
std::chrono::milliseconds progress_delay();

// One line of progress on stderr for a long step, shown only when
// progress_wanted(), once the step has run for progress_delay(), and then at
// most ten times a second; cleared when the step ends. For one thread.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // Shows `text` in place of the line shown before, when it is time to.
  void show(std::string_view text);

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// Writes `writer`'s output to `file`, showing "<what>: N MB written" on a
// ProgressLine as it goes when progress is wanted (through a stream that
// counts the bytes), and straight into `file` otherwise.
std::optional<Failure> write_with_progress(std::FILE* file, const std::string& what,
                                           const std::function<std::optional<Failure>(std::FILE*)>& writer);

// Reads the profile at `path` ("-" for standard input), showing progress on
// stderr when the load takes over a second and stderr is a terminal.
std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileColumns& profile);

// Reads several profiles at the same time, one thread each, with one shared
// progress line. Fails with the message of the first path (in list order)
// that cannot be read.
std::optional<Failure> load_profiles(const std::vector<std::string>& paths,
                                     std::vector<korvel_package::ProfileColumns>& profiles);

// Names what the command is doing while it lives, for the message that ends
// the command when memory runs out: "out of memory while <what>". The name it
// replaced comes back when it ends, unless an exception is passing through,
// so that the message names the innermost activity.
class Activity {
 public:
  explicit Activity(std::string what);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  std::string previous_;
  int exceptions_ = 0;
};

// What the innermost live Activity names; "starting" before any.
const std::string& current_activity();

// Writes a file the way every subcommand writes its files, through the
// library's one output writer (profile/internal/output_file.h): `writer` fills
// a temporary file beside `path`, which replaces `path` only once it is
// written, flushed and synced, so a failed, full or interrupted write leaves
// an existing file as it was and removes the temporary one; symbolic links are
// followed, devices and FIFOs written in place, a replaced file keeps its mode
// and owner. "-" writes standard output directly. The writer returns a failure
// of its own or nothing; write errors of the stream itself are caught here and
// named by `path`.
using FileWriter = std::function<std::optional<Failure>(std::FILE* file)>;
std::optional<Failure> write_output_file(const std::string& path, const FileWriter& writer);

// The same for writers that take a std::ostream.
using StreamWriter = std::function<std::optional<Failure>(std::ostream& out)>;
std::optional<Failure> write_output_stream(const std::string& path, const StreamWriter& writer);

// Writes a calibration store to `path` as write_output_file does.
std::optional<Failure> write_store_file(const korvel_profile::CalibrationStore& store, const std::string& path);

// Flushes standard output; a failure names the write error.
std::optional<Failure> flush_standard_output();

// Prints korvel_profile::profile_warnings of `report` on stderr, as
// "korvel-profile: warning: <message>": the first few of each kind, then how
// many more there were.
void print_profile_warnings(const korvel_package::ProfileColumns& profile);

// Writes `text` to stdout and ends the process with `status`, or with 2 and a
// message when the output cannot be written. A loaded profile can hold a gigabyte in
// millions of small allocations; the system takes them back far faster than
// freeing them one by one, so nothing is destroyed on this path.
[[noreturn]] void finish_with(const std::string& text, int status = 0);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_COMMAND_H_
