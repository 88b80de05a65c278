/*
 * Connects the query settings to the command line. add_query_options declares --query and one
 * option per kQueryMembers entry, and stores each option's raw text in QueryOptions at the
 * member's index. build_query turns that text into a korvel_profile::Query: it loads the file
 * first, when one is named, and then apply_options overwrites only the members whose options were
 * used, so an option given beats the file. apply_time_window runs separately, once a profile's
 * clock rate is known, to turn --from-ms and --to-ms into cycle offsets. The help helpers build
 * their text from the same member table and from a default-constructed Query.
 */
#include "query_options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <set>
#include <string_view>

#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"
#include "options.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

// "a, b (default), c or d" for --help.
template <std::size_t N>
std::string choices(const std::array<std::string_view, N>& words, std::size_t default_index) {
  // Worked example for words {a, b, c} with default index 1: i=0 writes "a", i=1 writes ", b
  // (default)", and i=2 is the last word so it writes " or c". The result is "a, b (default) or
  // c". A default index of N or more marks no word.
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += words[i];
    if (i == default_index) text += " (default)";
  }
  return text;
}

// CLI11 reads a comma-separated name string as several spellings of one option. query_file_help
// splits this same string back apart at its first comma.
std::string option_names(const korvel_profile::QueryMemberInfo& info) {
  // --sample-limit is the query file's name, kept as a second spelling.
  if (info.member == korvel_profile::QueryMember::SampleLimit) return std::string(info.option) + ",--sample-limit";
  return std::string(info.option);
}

std::string option_about(const korvel_profile::QueryMemberInfo& info) {
  using korvel_profile::QueryMember;
  // The marked default comes from a default-constructed Query, so help follows the struct's
  // initialisers. The enum value is used as the index into the word array, so both must list the
  // settings in the same order.
  const korvel_profile::Query defaults;
  std::string about(info.about);
  switch (info.member) {
    case QueryMember::GroupBy:
      return about + ": " + choices(korvel_profile::kGroupByWords, static_cast<std::size_t>(defaults.group_by));
    case QueryMember::SortBy:
      return about + ": " + choices(korvel_profile::kSortByWords, static_cast<std::size_t>(defaults.sort_by));
    case QueryMember::Kind:
      return about + ": " + korvel_profile::word_list(korvel_profile::kStepKindWords) + " (default: every kind)";
    case QueryMember::Tiles:
    case QueryMember::Phases:
      return about + ": numbers and ranges such as 0-63,100; repeat to add more (default: all)";
    case QueryMember::Metadata:
      return about + "; repeat for several (default: all)";
    case QueryMember::AtOffset:
    case QueryMember::FromOffset:
    case QueryMember::ToOffset:
      return about + " (default: any time); " + whole_number_words(0, kMax64);
    case QueryMember::Limit:
      return about + " (default: all); " + whole_number_words(0, kMax64);
    case QueryMember::SampleLimit:
      return about + " (default 0); " + whole_number_words(0, kMax64);
    case QueryMember::Kernel:
      // An about text ending in ")" gets its default inside the parentheses: "Name (exact)"
      // becomes "Name (exact; default: any kernel)".
      if (about.ends_with(')')) return about.substr(0, about.size() - 1) + "; default: any kernel)";
      return about + " (default: any kernel)";
    case QueryMember::OperationContains:
      return about + " (default: any operation)";
    case QueryMember::MetadataKey:
      return about + " (default: none)";
  }
  // Reached only for a member value that no case above names; the plain about text is returned.
  return about;
}

}  // namespace

std::string query_file_help() {
  std::string text =
      "\nQuery file: a JSON object whose members may each be left out or null; an option given overrides its "
      "member.\n";
  for (const auto& info : korvel_profile::kQueryMembers) {
    std::string option = option_names(info);
    // A two-spelling name "A,B" is shown as "A (or B)".
    if (const auto comma = option.find(','); comma != std::string::npos) {
      option = option.substr(0, comma) + " (or " + option.substr(comma + 1) + ")";
    }
    // Only repeatable members show a value placeholder here. Filters also say the option is given
    // once per value.
    if (info.value == korvel_profile::QueryValue::Numbers32) option += " " + std::string(info.value_name);
    if (info.value == korvel_profile::QueryValue::Filters) option += " " + std::string(info.value_name) + ", once per value";
    // The member name is padded to 20 columns so the option names line up.
    text += fmt::format("  {:<20}{}\n", info.name, option);
  }
  return text;
}

// Each option writes into value[index] or values[index], where index is the QueryMember number.
// apply_options finds the text again through that same index.
void add_query_options(CLI::App& command, QueryOptions& options) {
  command.add_option("--query", options.query_file, "Query file (JSON, members below); options override its members (default: none)")
      ->type_name("FILE");
  for (const auto& info : korvel_profile::kQueryMembers) {
    const auto index = static_cast<std::size_t>(info.member);
    CLI::Option* option = nullptr;
    if (info.value == korvel_profile::QueryValue::Numbers32 || info.value == korvel_profile::QueryValue::Filters) {
      // One value per use: a repeatable option must not swallow PROFILE after it.
      option = command.add_option(option_names(info), options.values[index], option_about(info))->allow_extra_args(false);
    } else {
      option = command.add_option(option_names(info), options.value[index], option_about(info));
    }
    // The placeholder shown for the value in --help.
    option->type_name(std::string(info.value_name));
  }
  add_window_options(command, options.window, false);
}

// Only options counted on the command line are applied. A member whose option was not given keeps
// what build_query loaded from the file, or the default.
std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  using namespace korvel_profile;
  for (const auto& info : kQueryMembers) {
    const std::string option(info.option);
    if (command.count(option) == 0) continue;
    const auto index = static_cast<std::size_t>(info.member);
    // Both are fetched for every member; each case reads only the one its kind of option fills.
    const std::string& text = options.value[index];
    const std::vector<std::string>& texts = options.values[index];
    // One word of the setting's list.
    const auto word = [&](auto parse, const auto& words, auto& out) -> std::optional<Failure> {
      const auto value = parse(text);
      if (!value) {
        return usage(fmt::format("{}: expected one of {}, got \"{}\"", option, word_list(words), printable(text)));
      }
      out = *value;
      return std::nullopt;
    };
    // Lists of 32-bit numbers, every use adding to the set, which replaces the file's.
    const auto numbers = [&](std::set<std::uint32_t>& out) -> std::optional<Failure> {
      // Cleared first so the command line replaces the file's list rather than extending it. With
      // a file listing 9, "--tiles 0-3 --tiles 7" leaves the tiles of 0-3 plus 7.
      out.clear();
      for (const auto& each : texts) {
        if (auto failure = read_number_list(option, each, out)) return failure;
      }
      return std::nullopt;
    };
    const auto number = [&](auto& out) -> std::optional<Failure> {
      std::uint64_t value = 0;
      // Bounded by kMax64; the parsed value is then assigned into the member.
      if (auto failure = read_number(option, text, kMax64, value)) return failure;
      out = value;
      return std::nullopt;
    };
    std::optional<Failure> failure;
    switch (info.member) {
      case QueryMember::GroupBy:
        failure = word(parse_group_by, kGroupByWords, query.group_by);
        break;
      case QueryMember::SortBy:
        failure = word(parse_sort_by, kSortByWords, query.sort_by);
        break;
      case QueryMember::Kind:
        failure = word(parse_step_kind, kStepKindWords, query.kind);
        query.kinds.clear();  // the option replaces the file's kinds too
        break;
      case QueryMember::Kernel:
        // Text members are taken verbatim, with no parsing; an empty text is stored as given.
        query.kernel = text;
        break;
      case QueryMember::OperationContains:
        query.operation_contains = text;
        break;
      case QueryMember::MetadataKey:
        query.metadata_key = text;
        break;
      case QueryMember::Tiles:
        failure = numbers(query.tiles);
        break;
      case QueryMember::Phases:
        failure = numbers(query.phases);
        break;
      case QueryMember::Metadata:
        // Each use is "name" or "name=value", split at the first '='. "block=3=x" gives name
        // "block" and value "3=x". "reason" gives a name with no value.
        query.metadata.clear();
        for (const auto& each : texts) {
          const auto equals = each.find('=');
          if (equals == std::string::npos) {
            query.metadata.push_back({each, std::nullopt});
          } else {
            query.metadata.push_back({each.substr(0, equals), each.substr(equals + 1)});
          }
        }
        break;
      case QueryMember::AtOffset:
        failure = number(query.at_offset);
        break;
      case QueryMember::FromOffset:
        failure = number(query.from_offset);
        break;
      case QueryMember::ToOffset:
        failure = number(query.to_offset);
        break;
      case QueryMember::Limit:
        failure = number(query.limit);
        break;
      case QueryMember::SampleLimit:
        failure = number(query.sample_limit);
        break;
    }
    // The first failing member stops the loop, and members after it are left untouched.
    if (failure) return failure;
  }
  return std::nullopt;
}

std::optional<Failure> apply_time_window(const CLI::App& command, const QueryOptions& options, std::uint64_t clock_hz,
                                         korvel_profile::Query& query) {
  // With no ms option there is nothing to convert, and the offsets already in `query` stay.
  if (!options.window.from_ms && !options.window.to_ms) return std::nullopt;
  TimeWindow window = options.window;
  // The cycle options given on the command line count as given; the query
  // file's members are what ms replace.
  if (command.count("--from-offset") > 0) window.from_offset = query.from_offset;
  if (command.count("--to-offset") > 0) window.to_offset = query.to_offset;
  // Both start from the offsets already in the query, and window_offsets may replace them.
  std::optional<std::uint64_t> from = query.from_offset, to = query.to_offset;
  if (auto failure = window_offsets(window, clock_hz, from, to)) return failure;
  // Only an end that the window names is written back, so a file's to_offset survives a lone
  // --from-ms.
  if (window.from_ms || window.from_offset) query.from_offset = from;
  if (window.to_ms || window.to_offset) query.to_offset = to;
  return std::nullopt;
}

std::optional<Failure> build_query(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  // An explicit --query "" is refused rather than read as "no file".
  if (command.count("--query") > 0 && options.query_file.empty()) return usage("--query: expected a file name, got \"\"");
  if (!options.query_file.empty()) {
    auto loaded = korvel_profile::read_query_file(options.query_file);
    // A read failure is reported as a usage-or-input failure labelled with the file's name.
    if (!loaded.ok()) return Failure{kUsageOrInputError, input_error_message(options.query_file, std::move(loaded.error))};
    // The loaded query replaces `query` whole, before any option is applied.
    query = std::move(*loaded.value);
  }
  if (auto failure = apply_options(command, options, query)) return failure;
  // The file's reader refuses a backwards range; options may make one too.
  if (query.from_offset && query.to_offset && *query.from_offset > *query.to_offset) {
    // For example, --from-offset 500 with a file's to_offset of 100 fails here.
    return usage(fmt::format("--from-offset {} is after --to-offset {}; the range must not end before it starts",
                             *query.from_offset, *query.to_offset));
  }
  return std::nullopt;
}

}  // namespace korvel_tool
