#include "options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "package/internal/decimal.h"
#include "terminal_text.h"

namespace korvel_tool {

CLI::Option* add_number_option(CLI::App& app, const std::string& name, std::string& text, const std::string& about) {
  return app.add_option(name, text, about)->type_name("N");
}

std::optional<Failure> read_number(std::string_view option, std::string_view text, std::uint64_t max,
                                   std::uint64_t& out) {
  using korvel_package::internal::Decimal;
  switch (korvel_package::internal::parse_decimal(text, max, out)) {
    case Decimal::ok:
      return std::nullopt;
    case Decimal::out_of_range:
      return usage(fmt::format("{}: {} is above the largest value, {}", option, printable(text), max));
    case Decimal::malformed:
      break;
  }
  return usage(fmt::format("{}: expected a whole number from 0 to {}, got \"{}\"", option, max, printable(text)));
}

std::string parse_error_message(const CLI::ParseError& error) {
  std::string message = error.what();
  // CLI11's wording for an option given too often or without its value.
  const auto at_most = message.find(": At Most ");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && at_most != std::string::npos) {
    message = message.substr(0, at_most) + " is given more than once; it takes one value";
  } else if (const auto missing = message.find(" required "); dynamic_cast<const CLI::ArgumentMismatch*>(&error) &&
                                                              missing != std::string::npos &&
                                                              message.ends_with(" missing")) {
    message = message.substr(0, message.find(':')) + " needs a value";
  } else if (message == "A subcommand is required") {
    message = "a subcommand is required: query, calibrate or generate";
  } else if (message.size() > 1 && std::islower(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return printable(message) + " (see --help)";
}

// The reader names the file as given; shown on a terminal it is escaped like
// every other echoed text, and a compressed file gets the way to read it.
std::string input_error_message(const std::string& path, std::string message) {
  const std::string source = path == "-" ? "<stdin>" : path;
  if (message.starts_with(source)) message = printable(source) + message.substr(source.size());
  if (message.find("is gzip-compressed") != std::string::npos) {
    message += fmt::format("\ndecompress it first: zcat {} | korvel-profile query -", path == "-" ? "FILE" : printable(path));
  }
  return message;
}

std::string printable_lines(std::string_view message) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    out += printable(message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

void warn(std::string_view message) {
  std::fputs(fmt::format("korvel-profile: warning: {}\n", message).c_str(), stderr);
}

}  // namespace korvel_tool
