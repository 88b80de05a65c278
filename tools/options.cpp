/*
 * Turns command-line text into checked values and into error messages that name the option and
 * what was expected. The readers for whole numbers, decimals and number lists check each value's
 * shape and range and return a usage Failure. The add_*_option helpers register CLI11 options
 * whose callbacks run those readers during parsing and throw CLI::ValidationError, which
 * parse_error_message later passes on with no hint added. Before parsing, check_subcommand_words
 * walks the subcommand tree to handle "help ..." and missing or unknown subcommands, and
 * rename_old_options rewrites old spellings. After a failed parse, parse_error_message rewords
 * CLI11's message and may suggest the nearest option through nearest_word.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "package/internal/decimal.h"
#include "output/terminal_text.h"

namespace korvel_tool {

namespace {

// The long name of an option declared as "-o,--output": the one messages use.
std::string message_name(const std::string& names) {
  // Takes the last "--" name, up to the next comma. "-o,--output" gives "--output": find returns
  // npos there, so the length reaches to the end. "--output,-o" is cut at its comma.
  const auto at = names.rfind("--");
  if (at == std::string::npos) return names;
  return names.substr(at, names.find(',', at) - at);
}

// fmt's default form for a double, so a limit reads as the shortest text that gives the same
// value.
std::string shown(double value) { return fmt::format("{}", value); }

}  // namespace

std::optional<Failure> read_whole(std::string_view option, std::string_view text, std::uint64_t min,
                                  std::uint64_t max, std::uint64_t& out) {
  using korvel_package::internal::Decimal;
  std::uint64_t value = 0;
  // parse_decimal is given `max` as its limit, so a value above it fails there; `min` is checked
  // here. Either way the message shows the whole allowed range.
  if (korvel_package::internal::parse_decimal(text, max, value) == Decimal::ok && value >= min) {
    out = value;
    return std::nullopt;
  }
  return usage(fmt::format("{}: expected a whole number from {} to {}, got '{}'", option, min, max, printable(text)));
}

std::optional<Failure> read_number(std::string_view option, std::string_view text, std::uint64_t max,
                                   std::uint64_t& out) {
  return read_whole(option, text, 0, max, out);
}

std::optional<Failure> read_decimal(std::string_view option, std::string_view text, double max, double& out) {
  const auto refuse = [&] {
    return usage(fmt::format("{}: expected a number from 0 to {} (such as 5 or 2.5), got '{}'", option, shown(max),
                             printable(text)));
  };
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view part) { return part.find_first_not_of("0123456789") == std::string_view::npos; };
  // Only plain decimals pass this check. "2.5", "0.5" and "5" are accepted. ".5", "5.", "05",
  // "1e3", "-1" and a second point ("1.2.3" leaves '.' in the fraction) are refused. At most 15
  // whole digits keeps the value within what a double holds exactly.
  if (whole.empty() || !digits(whole) || !digits(fraction) || (point != std::string_view::npos && fraction.empty()) ||
      (whole.size() > 1 && whole[0] == '0') || whole.size() > 15) {
    return refuse();
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars must use up the whole text. The `!(value <= max)` form also refuses a value that
  // does not compare at all.
  if (error != std::errc() || end != text.data() + text.size() || !(value <= max)) return refuse();
  out = value;
  return std::nullopt;
}

std::string whole_number_words(std::uint64_t min, std::uint64_t max) {
  // kMax64 means no upper limit, so the words give only the lower bound.
  if (max == kMax64) return fmt::format("a whole number, {} or more", min);
  return fmt::format("a whole number from {} to {}", min, max);
}

std::string decimal_words(double max) { return fmt::format("a number from 0 to {}, such as 2.5", shown(max)); }

CLI::Option* add_number_option(CLI::App& app, const std::string& name, std::string& text, std::uint64_t min,
                               std::uint64_t max, const std::string& about) {
  // Binds the raw text with no check at parse time; the caller reads it later, for example with
  // read_number.
  return app.add_option(name, text, about + "; " + whole_number_words(min, max))->type_name("N");
}

CLI::Option* add_whole_option(CLI::App& app, const std::string& names, std::uint64_t min, std::uint64_t max,
                              std::function<void(std::uint64_t)> store, const std::string& about) {
  // Reduced once, outside the callback, so every message names the option the way the help shows
  // it.
  const std::string option = message_name(names);
  return app
      .add_option_function<std::string>(
          names,
          [option, min, max, store = std::move(store)](const std::string& text) {
            std::uint64_t value = 0;
            // The callback runs while CLI11 parses. Throwing ValidationError with the reader's own
            // message lets parse_error_message show it unchanged.
            if (auto failure = read_whole(option, text, min, max, value)) throw CLI::ValidationError(failure->message);
            store(value);
          },
          about + "; " + whole_number_words(min, max))
      ->type_name("N");
}

CLI::Option* add_decimal_option(CLI::App& app, const std::string& names, const std::string& value_name, double max,
                                std::function<void(double)> store, const std::string& about) {
  const std::string option = message_name(names);
  return app
      .add_option_function<std::string>(
          names,
          [option, max, store = std::move(store)](const std::string& text) {
            double value = 0.0;
            if (auto failure = read_decimal(option, text, max, value)) throw CLI::ValidationError(failure->message);
            store(value);
          },
          about + "; " + decimal_words(max))
      ->type_name(value_name);
}

CLI::Option* add_output_option(CLI::App& app, std::string& path, const std::string& about) {
  return app.add_option("-o,--output", path, about)->type_name("FILE");
}

namespace {

// Edits from one word to the other, a swap of two neighbours counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  // Every child, in the order CLI11 lists them, as const pointers for the read-only walks below.
  for (const CLI::App* sub : const_cast<CLI::App&>(app).get_subcommands([](CLI::App*) { return true; })) {
    out.push_back(sub);
  }
  return out;
}

// The full name of `app` as typed: "korvel-profile calibration merge".
std::string path_of(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  // Recursion ends at the root, which has no parent.
  return parent == nullptr ? app.get_name() : path_of(*parent) + " " + app.get_name();
}

// The first sentence of a description, for a one-line list.
std::string summary_of(const std::string& description) {
  // The text up to the first ". " or ": ", whichever comes first. A trailing colon becomes a full
  // stop: "Compare two stores: old and new" gives "Compare two stores.". With neither mark, the
  // whole description is kept.
  const std::size_t end = std::min(description.find(". "), description.find(": "));
  std::string line = end == std::string::npos ? description : description.substr(0, end + 1);
  if (line.ends_with(':')) line.back() = '.';
  return line;
}

std::string subcommand_list(const CLI::App& app) {
  std::size_t width = 0;
  const auto subs = subcommands_of(app);
  for (const CLI::App* sub : subs) width = std::max(width, sub->get_name().size());
  // Names are padded to the longest one so the summaries line up.
  std::string text = fmt::format("Usage: {} SUBCOMMAND [OPTIONS] ...\n\n{}\n\nSubcommands:\n", path_of(app),
                                 app.get_description());
  for (const CLI::App* sub : subs) {
    text += fmt::format("  {:<{}}  {}\n", sub->get_name(), width, summary_of(sub->get_description()));
  }
  std::string program = path_of(app);
  // Puts "help" after the program's first word. "korvel-profile calibration" gives "korvel-profile
  // help calibration". For "korvel-profile" alone, find returns npos, so the result is
  // "korvel-profile help".
  std::string below = program.substr(0, program.find(' '));
  below += " help" + program.substr(below.size());
  text += fmt::format("\nRun '{} SUBCOMMAND' or '{} SUBCOMMAND --help' for a subcommand's options.\n", below, program);
  return text;
}

const CLI::App* find_subcommand(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : subcommands_of(app)) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

EarlyExit unknown_subcommand(const CLI::App& app, const std::string& typed) {
  std::vector<std::string> names;
  for (const CLI::App* sub : subcommands_of(app)) names.push_back(sub->get_name());
  const std::string nearest = nearest_word(typed, names);
  std::string text = fmt::format("korvel-profile: unknown subcommand '{}'", printable(typed));
  // Only a nested command's name is added; at the top the program name already starts the line.
  if (app.get_parent() != nullptr) text += fmt::format(" of '{}'", app.get_name());
  if (!nearest.empty()) text += fmt::format("; did you mean '{}'?", nearest);
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
  text += fmt::format("\nkorvel-profile: the subcommands are {}\n", all);
  // Goes to stderr with the usage status, because that status is not 0.
  return {kUsageOrInputError, std::move(text)};
}

}  // namespace

std::string nearest_word(std::string_view typed, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    std::size_t distance = edit_distance(typed, candidate);
    // A typed prefix of two or more letters counts as one edit from any longer name. "qu" against
    // "query" is 1 instead of 3.
    if (typed.size() >= 2 && candidate.starts_with(typed)) distance = std::min<std::size_t>(distance, 1);
    // The strict comparison keeps the first candidate among equals. With no candidates, `best`
    // stays empty, and so does the result.
    if (best.empty() || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // A suggestion may be a third of the typed length away, at least 1 and at most 3. "qeury" (5
  // letters) allows 1; "calibratoin" (11) allows 3.
  const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, typed.size() / 3));
  return best_distance <= allowed ? best : std::string();
}

std::optional<EarlyExit> check_subcommand_words(const CLI::App& app, const std::vector<std::string>& args) {
  std::size_t at = 0;
  // "help" followed by subcommand words opens that subcommand's help. Every word after "help" must
  // name a child of the one before it.
  if (!args.empty() && args[0] == "help") {
    const CLI::App* target = &app;
    for (at = 1; at < args.size(); ++at) {
      const CLI::App* sub = find_subcommand(*target, args[at]);
      if (sub == nullptr) return unknown_subcommand(*target, args[at]);
      target = sub;
    }
    // Status 0, so the help goes to stdout. A nested command is given its parent's full path, so
    // its usage line shows the whole command.
    return EarlyExit{0, target->get_parent() == nullptr ? target->help() : target->help(path_of(*target->get_parent()))};
  }
  const CLI::App* current = &app;
  // Descends only while the current command has children and requires one. A command that runs
  // itself ends the check, and its remaining words are left to the parser.
  while (!subcommands_of(*current).empty() && current->get_require_subcommand_min() > 0) {
    if (at == args.size()) {
      const std::string which = current == &app ? "a subcommand is required" : current->get_name() + " needs a subcommand";
      return EarlyExit{kUsageOrInputError, "korvel-profile: " + which + "\n\n" + subcommand_list(*current)};
    }
    const std::string& word = args[at];
    // The first word that starts with a dash ends the walk, so options before a subcommand are
    // left to CLI11.
    if (word.starts_with('-')) return std::nullopt;  // --help, --version, or the parser's own message
    const CLI::App* sub = find_subcommand(*current, word);
    if (sub == nullptr) return unknown_subcommand(*current, word);
    current = sub;
    ++at;
  }
  return std::nullopt;
}

std::string parse_error_message(const CLI::ParseError& error, const CLI::App& app) {
  std::string message = error.what();
  // CLI11's wording for an option given too often or without its value.
  const auto at_most = message.find(": At Most ");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && at_most != std::string::npos) {
    // Keeps the option's name, which comes before ": At Most ".
    message = message.substr(0, at_most) + " is given more than once; it takes one value";
  } else if (const auto missing = message.find(" required "); dynamic_cast<const CLI::ArgumentMismatch*>(&error) &&
                                                              missing != std::string::npos &&
                                                              message.ends_with(" missing")) {
    // Keeps the text before the first colon, which is taken to be the option's name.
    message = message.substr(0, message.find(':')) + " needs a value";
  } else if (message.size() > 1 && std::islower(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  std::string hint;
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // The deepest subcommand given: its options are the ones meant.
    const CLI::App* current = &app;
    // Follows the parsed subcommand at each level until none is parsed. The hint then comes from
    // the options of the command actually used.
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (const CLI::App* sub : subcommands_of(*current)) {
        if (sub->parsed()) {
          current = sub;
          deeper = true;
          break;
        }
      }
    }
    const auto dashes = message.find(" --");
    if (dashes != std::string::npos) {
      // Takes the first word after " --" in the message. The "=value" part is dropped before
      // matching, so "--tile=3" is compared as "--tile".
      const std::string typed = message.substr(dashes + 1, message.find(' ', dashes + 1) - dashes - 1);
      std::vector<std::string> names;
      for (const CLI::Option* option : current->get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      }
      const std::string nearest = nearest_word(typed.substr(0, typed.find('=')), names);
      if (!nearest.empty()) hint = fmt::format("; did you mean '{}'?", nearest);
    }
  }
  // A refused value has said what it expects, in the shape of every number's message.
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) return printable(message);
  return printable(message) + hint + " (see --help)";
}

std::optional<Failure> read_number_list(std::string_view option, std::string_view text,
                                        std::set<std::uint32_t>& numbers) {
  const auto bad = [&] {
    return usage(fmt::format("{}: expected numbers from 0 to 4294967295 and ranges such as 0-63,100, got '{}'", option,
                             printable(text)));
  };
  // An empty list is refused outright rather than read as an empty set.
  if (text.empty()) return bad();
  // `<=` lets the last item be read. After it, `at` becomes size+1 and the loop ends.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    std::uint64_t first = 0, last = 0;
    using korvel_package::internal::Decimal;
    using korvel_package::internal::parse_decimal;
    // Each item is either N or N-M. The part before the dash, or the whole item, is the first
    // number.
    if (parse_decimal(item.substr(0, dash), kMax32, first) != Decimal::ok) return bad();
    last = first;
    if (dash != std::string_view::npos && parse_decimal(item.substr(dash + 1), kMax32, last) != Decimal::ok) return bad();
    if (last < first) return bad();
    // A range is at most 2^32 numbers; a set of them all would not fit, so ask for less.
    if (last - first >= (1u << 24)) return usage(fmt::format("{}: the range {} is too long", option, printable(item)));
    // `n` is 64-bit, so a range ending at 4294967295 stops instead of wrapping. Numbers repeated
    // across items are stored once in the set.
    for (std::uint64_t n = first; n <= last; ++n) numbers.insert(static_cast<std::uint32_t>(n));
    at = comma + 1;
  }
  return std::nullopt;
}

// Each entry is a subcommand, an old spelling and its new name. Renaming applies only under that
// subcommand, so "--tiles" means something different under generate.
const std::vector<RenamedOption> kRenamedOptions = {
    {"query", "--tile", "--tiles"},          {"query", "--phase", "--phases"},
    {"diff", "--tile", "--tiles"},           {"diff", "--phase", "--phases"},
    {"timeline", "--kernels", "--top-kernels"}, {"generate", "--tiles", "--tile-count"},
};

std::vector<std::string> rename_old_options(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  if (args.empty()) return out;
  std::string command = args[0];
  // Renames are looked up by the command words typed first. For calibration, the second word is
  // part of the key.
  if (command == "calibration" && args.size() > 1) command += " " + args[1];
  std::set<std::string_view> warned;
  for (std::string& arg : out) {
    // Words after "--" are operands, not options, and are left as typed.
    if (arg == "--") break;
    for (const RenamedOption& renamed : kRenamedOptions) {
      if (renamed.command != command) continue;
      const std::string_view old_name = renamed.old_name;
      const bool alone = arg == old_name;
      // Matches the old name exactly or as "old=value". "--tiles" therefore does not match
      // "--tile", because the character after "--tile" is not '='.
      const bool with_value = arg.size() > old_name.size() && arg.starts_with(old_name) && arg[old_name.size()] == '=';
      if (!alone && !with_value) continue;
      arg = std::string(renamed.new_name) + arg.substr(old_name.size());
      // Warns once for each old name, however often it is used.
      if (warned.insert(old_name).second) {
        warn(fmt::format("{} is an old spelling; use {}", old_name, renamed.new_name));
      }
      // At most one rename per word, so a new name is never renamed again in the same pass.
      break;
    }
  }
  return out;
}

// The reader names the file as given; shown on a terminal it is escaped like
// every other echoed text, and a compressed file gets the way to read it.
std::string input_error_message(const std::string& path, std::string message) {
  // "-" is reported as "<stdin>". Only a message that starts with the source name has that name
  // replaced by its printable form.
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
    // Each line is made printable on its own, and the '\n' added between them stays a real line
    // break.
    out += printable(message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

void warn(std::string_view message) {
  // Same "korvel-profile:" prefix as every other message on stderr.
  std::fputs(fmt::format("korvel-profile: warning: {}\n", message).c_str(), stderr);
}

}  // namespace korvel_tool
