// Command-line pieces the subcommands share: numeric options read as text and
// checked here, so that "-1", "" and 2^64 are refused rather than coerced;
// the argument parser's messages in the command's own words; warnings.
#ifndef KORVEL_TOOLS_OPTIONS_H_
#define KORVEL_TOOLS_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace CLI {
class App;
class Option;
class ParseError;
}  // namespace CLI

namespace korvel_tool {

inline constexpr std::uint64_t kMax32 = 0xFFFF'FFFFull;
inline constexpr std::uint64_t kMax64 = ~std::uint64_t{0};
// The largest percentage a gate takes, and the latest time a window may name
// (no sample ends later: offsets stay below 2^33 cycles).
inline constexpr double kMaxPercent = 1e9;
inline constexpr double kLargestMs = 1e12;

// Command-line numbers, read by one parser for every option of every
// subcommand. A whole number is plain decimal digits: no sign, no leading
// zero, no exponent, no hex; a decimal may add a fraction ("2.5"). Anything
// else, or a value out of range, is refused with one message shape:
//   --jobs: expected a whole number from 1 to 1024, got 'abc'
//   --fail-above: expected a number from 0 to 1000000000 (such as 5 or 2.5), got '1e1'

// Reads `text`, the value of `option`, as a whole number from `min` to `max`.
std::optional<Failure> read_whole(std::string_view option, std::string_view text, std::uint64_t min,
                                  std::uint64_t max, std::uint64_t& out);

// read_whole from 0.
std::optional<Failure> read_number(std::string_view option, std::string_view text, std::uint64_t max,
                                   std::uint64_t& out);

// Reads `text` as a decimal number from 0 to `max`.
std::optional<Failure> read_decimal(std::string_view option, std::string_view text, double max, double& out);

// What a number option takes, in words for --help: "a whole number from 1 to
// 1024", "a whole number, 0 or more"; "a number from 0 to 100, such as 2.5".
std::string whole_number_words(std::uint64_t min, std::uint64_t max);
std::string decimal_words(double max);

// Adds `--name N` taking its value as text, for read_whole from `min` to
// `max` later; `about` should name the default. The help adds the range.
CLI::Option* add_number_option(CLI::App& app, const std::string& name, std::string& text, std::uint64_t min,
                               std::uint64_t max, const std::string& about);

// Adds a whole-number option read while the command line is parsed; `store`
// gets the value. The help shows N, `about` (which should name the default)
// and the range in words.
CLI::Option* add_whole_option(CLI::App& app, const std::string& names, std::uint64_t min, std::uint64_t max,
                              std::function<void(std::uint64_t)> store, const std::string& about);

// The same for a decimal option from 0 to `max`, shown as `value_name` (MS, PCT).
CLI::Option* add_decimal_option(CLI::App& app, const std::string& names, const std::string& value_name, double max,
                                std::function<void(double)> store, const std::string& about);

// Adds "-o,--output FILE": the command's output goes to FILE instead of
// standard output ("-" names standard output).
CLI::Option* add_output_option(CLI::App& app, std::string& path, const std::string& about);

// The parser's message for `error`, raised while parsing `app`, in the
// command's words and with what the user typed escaped; an option the
// subcommand does not know gets the nearest one it does ("did you mean").
std::string parse_error_message(const CLI::ParseError& error, const CLI::App& app);

// What the command says before parsing when the words that choose a
// subcommand are missing or wrong, or ask for help: the text, where it goes
// (stdout for status 0) and the exit status.
struct EarlyExit {
  int status = 0;
  std::string text;
};

// Checks the subcommand words of `args` (the arguments after the program's
// name) against `app`'s subcommands at every level:
// - none where one is required: the list of subcommands, exit 2;
// - an unknown one: "unknown subcommand 'querry'; did you mean 'query'?", exit 2;
// - "help [SUBCOMMAND...]": that (sub)command's help on stdout, exit 0.
// Nothing when the parser should go on.
std::optional<EarlyExit> check_subcommand_words(const CLI::App& app, const std::vector<std::string>& args);

// The closest of `candidates` to `typed`: a small edit distance or `typed`
// as its prefix; empty when none is close.
std::string nearest_word(std::string_view typed, const std::vector<std::string>& candidates);

// Reads "0-63,100,200-203" (the value of `option`) into `numbers`, adding to
// what is there; ranges are inclusive, every number at most 4294967295.
std::optional<Failure> read_number_list(std::string_view option, std::string_view text,
                                        std::set<std::uint32_t>& numbers);

// An option spelling that was replaced and still works: in `command` (the
// subcommand words, "query" or "calibration diff"), `old_name` means `new_name`.
struct RenamedOption {
  std::string_view command;
  std::string_view old_name;
  std::string_view new_name;
};

// Every old spelling the command still takes.
extern const std::vector<RenamedOption> kRenamedOptions;

// `args` (after the program's name) with every old spelling of
// kRenamedOptions replaced by the new one, each old one named once on stderr
// as a warning. Only whole arguments (or "--old=VALUE") change, nothing after "--".
std::vector<std::string> rename_old_options(const std::vector<std::string>& args);

// A reader's message about the file at `path` ("-" for standard input) with
// the path escaped like every echoed text, and for a gzip file how to read it.
std::string input_error_message(const std::string& path, std::string message);

// `message` with each line escaped as printable escapes echoed text, so that
// a multi-line message keeps its lines.
std::string printable_lines(std::string_view message);

// Writes "korvel-profile: warning: <message>" to stderr.
void warn(std::string_view message);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_OPTIONS_H_
