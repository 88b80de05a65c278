#include "help_text.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace korvel_tool {
namespace {

// Columns a UTF-8 text takes, one per character: help is written in
// characters that take one column each.
std::size_t columns_of(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// "-o, --output FILE" for an option, "PROFILE" for a positional.
std::string option_left(const CLI::Option& option) {
  if (option.get_positional()) return option.get_name(true, false);
  std::string names;
  for (const std::string& name : option.get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const std::string& name : option.get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  if (option.get_type_size() != 0) {
    // The parser adds its validators' labels after a colon; the value's own name is enough.
    std::string value = option.get_type_name();
    // A value from a list of words is a WORD, whatever the parser stores it as.
    const std::size_t colon = value.find(':');
    if (colon != std::string::npos && value.compare(colon, 2, ":{") == 0 && value.starts_with("TEXT")) value = "WORD";
    value = value.substr(0, value.find(':'));
    if (!value.empty()) names += " " + value;
  }
  return names;
}

// The first sentence of a description, for a one-line list.
std::string first_sentence(const std::string& description) {
  const std::size_t end = std::min(description.find(". "), description.find(": "));
  std::string line = end == std::string::npos ? description : description.substr(0, end + 1);
  if (line.ends_with(':')) line.back() = '.';
  return line;
}

class ReadableHelp : public CLI::Formatter {
 public:
  explicit ReadableHelp(HelpExtras extras) : extras_(std::move(extras)) {}

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    const std::size_t width = help_width();
    // Descriptions start in one column (26, or 8 on a narrow terminal), or
    // on the next line under it when the name is too long.
    const auto entry = [&](const std::string& left, const std::string& about, std::size_t column = 0) {
      if (column == 0) column = width >= 64 ? 26 : 8;
      std::string text = "  " + left;
      if (about.empty()) return text + "\n";
      if (columns_of(text) + 2 <= column) {
        text += std::string(column - columns_of(text), ' ');
      } else {
        text += "\n" + std::string(column, ' ');
      }
      return text + wrap_text(about, width, column, column) + "\n";
    };

    std::string usage = CLI::Formatter::make_usage(app, name);
    while (usage.ends_with('\n')) usage.pop_back();
    if (!extras_.usage.empty()) usage = "Usage: " + name + " " + extras_.usage;
    std::string out = wrap_text(usage, width, 0, 7) + "\n";
    if (!app->get_description().empty()) out += "\n" + wrap_text(app->get_description(), width, 0, 0) + "\n";

    const auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (!positionals.empty()) {
      out += "\nArguments:\n";
      for (const CLI::Option* option : positionals) out += entry(option_left(*option), described(*option));
    }
    for (const std::string& group : app->get_groups()) {
      if (group.empty()) continue;
      const auto options = app->get_options([&](const CLI::Option* o) { return !o->get_positional() && o->get_group() == group; });
      if (options.empty()) continue;
      out += "\n" + group + ":\n";
      for (const CLI::Option* option : options) out += entry(option_left(*option), described(*option));
    }
    const auto subs = app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
    if (!subs.empty()) {
      out += "\nSubcommands:\n";
      std::size_t longest = 0;
      for (const CLI::App* sub : subs) longest = std::max(longest, sub->get_name().size());
      for (const CLI::App* sub : subs) out += entry(sub->get_name(), first_sentence(sub->get_description()), longest + 4);
    }
    if (!app->get_footer().empty()) {
      const std::string footer_text = app->get_footer();
      std::string_view footer = footer_text;
      while (!footer.empty()) {
        const std::size_t end = std::min(footer.find('\n'), footer.size());
        const std::string_view line = footer.substr(0, end);
        // A line that fits keeps its own spacing (the footers hold small tables);
        // a longer one is wrapped under its own indent, a list entry's a little deeper.
        const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
        if (columns_of(line) <= width) {
          out += line;
        } else {
          out += std::string(indent, ' ') + wrap_text(line.substr(indent), width, indent, indent == 0 ? 0 : indent + 2);
        }
        out += "\n";
        footer.remove_prefix(std::min(end + 1, footer.size()));
      }
    }
    if (!extras_.examples.empty()) {
      out += "\nExamples:\n";
      for (const HelpExample& example : extras_.examples) {
        // A long command goes on over lines ending in " \\", as a shell takes it.
        std::string command = wrap_text(example.command, width - 2, 2, 6);
        for (std::size_t at = command.find('\n'); at != std::string::npos; at = command.find('\n', at + 3)) {
          command.insert(at, " \\");
        }
        out += "  " + command + "\n";
        out += "    " + wrap_text(example.what, width, 4, 4) + "\n";
      }
    }
    if (!extras_.exit_statuses.empty()) {
      out += "\nExit status:\n";
      for (const auto& [status, when] : extras_.exit_statuses) out += entry(std::to_string(status), when, 6);
    }
    return out;
  }

 private:
  // The option's description, with "(required)" for a required one.
  static std::string described(const CLI::Option& option) {
    std::string about = option.get_description();
    if (option.get_required()) about += about.empty() ? "Required" : " (required)";
    return about;
  }

  HelpExtras extras_;
};

}  // namespace

std::pair<int, std::string> exit_success() { return {0, "success"}; }

std::pair<int, std::string> exit_usage() {
  return {2,
          "bad usage, a file that cannot be read or is invalid, output that cannot be written, or memory running out"};
}

void set_help(CLI::App& app, HelpExtras extras) { app.formatter(std::make_shared<ReadableHelp>(std::move(extras))); }

std::size_t help_width() {
  struct winsize size {};
  if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return std::max<std::size_t>(40, size.ws_col);
  }
  return 80;
}

std::string wrap_text(std::string_view text, std::size_t width, std::size_t first_indent, std::size_t indent) {
  std::string out;
  std::size_t at = first_indent;
  bool line_empty = true;
  while (!text.empty()) {
    if (text.front() == '\n') {
      out += "\n" + std::string(indent, ' ');
      at = indent;
      line_empty = true;
      text.remove_prefix(1);
      continue;
    }
    if (text.front() == ' ') {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    const std::string_view word = text.substr(0, end);
    const std::size_t needed = columns_of(word) + (line_empty ? 0 : 1);
    if (!line_empty && at + needed > width) {
      out += "\n" + std::string(indent, ' ');
      at = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++at;
    }
    out += word;
    at += columns_of(word);
    line_empty = false;
    text.remove_prefix(end);
  }
  return out;
}

}  // namespace korvel_tool
