// korvel-profile: query and calibrate recorded tile profiles from the terminal.
// The same main makes korvel-profile-serve, which serve runs: each program
// links its own add_subcommands.
//
// Exit status: 0 success, 1 the calibration's own failure (or no measurement
// for a lookup), 2 bad usage, an unreadable or invalid file, output that
// cannot be written, or memory running out, 3 a group that diff or
// calibration diff finds grown above --fail-above. Results go to stdout,
// messages to stderr.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "command.h"
#include "help_text.h"
#include "options.h"

#if defined(KORVEL_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

namespace {

constexpr const char* kVersion = "korvel-profile 0.1.0";

// Gives `app` and every subcommand below it a --version flag, and every
// subcommand that does work a --quiet flag.
void add_common_flags(CLI::App& app) {
  app.set_version_flag("--version", kVersion);
  const auto subs = app.get_subcommands([](CLI::App*) { return true; });
  if (subs.empty() && app.get_parent() != nullptr) {
    app.add_flag_callback("-q,--quiet", [] { korvel_tool::set_quiet(true); }, "Show no progress on the terminal");
  }
  for (CLI::App* sub : subs) add_common_flags(*sub);
}

int print_and_exit(const std::string& text, std::FILE* to, int status) {
  std::fputs(text.c_str(), to);
  if (to == stdout) {
    if (auto failure = korvel_tool::flush_standard_output()) {
      std::fputs(fmt::format("korvel-profile: {}\n", failure->message).c_str(), stderr);
      return failure->status;
    }
  }
  return status;
}

int run(int argc, char** argv) {
  CLI::App app{"Query and calibrate recorded execution profiles of many-tile processors."};
  app.name("korvel-profile");
  app.require_subcommand(1);

  std::vector<std::string> command_line;  // as parsed, old spellings renamed; filled before any subcommand runs
  const std::vector<korvel_tool::Subcommand> subcommands = korvel_tool::add_subcommands(app, command_line);
  add_common_flags(app);
  korvel_tool::set_help(
      app, {{{"korvel-profile query examples/profile.json", "Samples of the example by kernel."},
             {"korvel-profile help query", "The options of one subcommand."}},
            {korvel_tool::exit_success(),
             {1, "the calibration's own failure, stores that cannot be merged, or no measurement for a lookup"},
             korvel_tool::exit_usage(),
             {3, "diff or calibration diff --fail-above found something that grew too much"}}});

  // What CLI11 would say about a missing or mistyped subcommand names the
  // wrong ones; the command looks first.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto early = korvel_tool::check_subcommand_words(app, args)) {
    return print_and_exit(early->text, early->status == 0 ? stdout : stderr, early->status);
  }
  // Old spellings of options keep working, each with one line on stderr.
  command_line = korvel_tool::rename_old_options(args);
  std::vector<char*> renamed_argv = {argv[0]};
  for (const std::string& arg : command_line) renamed_argv.push_back(const_cast<char*>(arg.c_str()));

  try {
    korvel_tool::Activity doing("reading the command line");
    app.parse(static_cast<int>(renamed_argv.size()), renamed_argv.data());
  } catch (const CLI::ParseError& error) {
    // --help and --version come here too, and succeed only once their text is out.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error);
      if (auto failure = korvel_tool::flush_standard_output()) {
        std::fputs(fmt::format("korvel-profile: {}\n", failure->message).c_str(), stderr);
        return failure->status;
      }
      return 0;
    }
    std::fputs(fmt::format("korvel-profile: {}\n", korvel_tool::parse_error_message(error, app)).c_str(), stderr);
    return korvel_tool::kUsageOrInputError;
  }

  for (const auto& subcommand : subcommands) {
    if (!subcommand.app->parsed()) continue;
    korvel_tool::Activity doing("running " + subcommand.app->get_name());
    if (auto failure = subcommand.run()) {
      // Every line of a message starts with the command's name.
      std::string message = failure->message;
      for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1)) {
        message.insert(at + 1, "korvel-profile: ");
      }
      std::fputs(fmt::format("korvel-profile: {}\n", message).c_str(), stderr);
      return failure->status;
    }
    return 0;
  }
  return 0;
}

#if defined(KORVEL_WITH_MIMALLOC)
// The allocator backs its memory with 2 MiB pages only when asked before it
// starts, which is before main: from its environment. The engine's working
// memory then faults in 2 MiB at a time instead of 4 KiB (a query of a
// large profile faults about 4,000 times fewer, and on a virtual machine each
// fault is dear). So the command starts itself once more with the variable
// set, unless the user has set it either way. If that fails, it goes on as
// it is. main still enables the option: measured, the variable alone does
// not bring the large pages, nor does the call alone.
void restart_with_large_pages(char** argv) {
  constexpr const char* kLargePages = "MIMALLOC_LARGE_OS_PAGES";
  if (std::getenv(kLargePages) != nullptr) return;
  if (setenv(kLargePages, "1", 0) != 0) return;
  execv("/proc/self/exe", argv);
  unsetenv(kLargePages);  // not restarted: as if never set
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(KORVEL_WITH_MIMALLOC)
  restart_with_large_pages(argv);
  mi_option_enable(mi_option_large_os_pages);
#endif
  // Past a file size limit a write then fails with EFBIG, which the command
  // reports and cleans up after, instead of the process being killed.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Nothing here allocates: memory is what ran out.
    std::fputs("korvel-profile: out of memory while ", stderr);
    std::fputs(korvel_tool::current_activity().c_str(), stderr);
    std::fputs("\n", stderr);
    std::_Exit(korvel_tool::kUsageOrInputError);
  }
}
