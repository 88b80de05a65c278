// The command's --help: wrapped to the terminal's width (80 columns when
// standard output is not a terminal), option values named in words rather
// than the parser's type labels, and each subcommand's examples and exit
// statuses at the end.
#ifndef KORVEL_TOOLS_HELP_TEXT_H_
#define KORVEL_TOOLS_HELP_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace korvel_tool {

struct HelpExample {
  std::string command;  // as typed, from "korvel-profile" on
  std::string what;     // what it does, one sentence
};

struct HelpExtras {
  HelpExtras(std::vector<HelpExample> examples_, std::vector<std::pair<int, std::string>> exit_statuses_,
             std::string usage_ = {})
      : examples(std::move(examples_)), exit_statuses(std::move(exit_statuses_)), usage(std::move(usage_)) {}

  std::vector<HelpExample> examples;
  std::vector<std::pair<int, std::string>> exit_statuses;  // status and when
  std::string usage;  // replaces the parser's usage line when not empty
};

// The exit statuses every subcommand shares.
std::pair<int, std::string> exit_success();
std::pair<int, std::string> exit_usage();

// Gives `app` the command's help layout with `extras` at the end.
void set_help(CLI::App& app, HelpExtras extras);

// Columns the help is wrapped to: standard output's terminal width, or 80
// when it is not a terminal (or reports no width); never below 40.
std::size_t help_width();

// `text` wrapped at spaces to `width` columns: the first line starts after
// `first_indent` columns already used, the next ones are indented by
// `indent`. A word longer than a line stands alone on its line.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t first_indent, std::size_t indent);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_HELP_TEXT_H_
