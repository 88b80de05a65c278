// Command-line pieces the subcommands share: numeric options read as text and
// checked here, so that "-1", "" and 2^64 are refused rather than coerced;
// the argument parser's messages in the command's own words; warnings.
#ifndef KORVEL_TOOLS_OPTIONS_H_
#define KORVEL_TOOLS_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command.h"

namespace CLI {
class App;
class Option;
class ParseError;
}  // namespace CLI

namespace korvel_tool {

inline constexpr std::uint64_t kMax32 = 0xFFFF'FFFFull;
inline constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// Adds `--name N` taking its value as text; `about` should name the default.
CLI::Option* add_number_option(CLI::App& app, const std::string& name, std::string& text, const std::string& about);

// Reads `text`, the value of `option`, as a whole number from 0 to `max`
// (plain digits, no sign, no leading zero); a usage failure otherwise.
std::optional<Failure> read_number(std::string_view option, std::string_view text, std::uint64_t max,
                                   std::uint64_t& out);

// The parser's message for `error`, raised while parsing `app`, in the
// command's words and with what the user typed escaped.
std::string parse_error_message(const CLI::ParseError& error);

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
