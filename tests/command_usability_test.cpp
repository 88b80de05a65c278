// korvel-profile as a person meets it: options that take what they should,
// numbers that are checked, warnings for settings that do less than they
// seem to, a table that fits a terminal and cannot drive it, and messages
// and help in the command's own words.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_runner.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvel_test::contains;
using korvel_test::lines_of;
using korvel_test::CommandRun;
using korvel_test::read_file;
using korvel_test::write_file;

// A function-local static, so the folder is created on the first call and shared by every test in
// this file. Fixture files written by one test stay there for the tests that follow.
fs::path scratch() {
  static const fs::path dir = korvel_test::make_temp_folder("command_usability_test");
  return dir;
}

// Every command in this file goes through korvel_test::run_command with this file's scratch
// folder. stdin_text defaults to empty.
CommandRun run(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  return korvel_test::run_command(scratch(), args, stdin_text);
}

// Display columns of a line of UTF-8 text made of ASCII, the ellipsis and the
// two-column characters the fixtures use.
std::size_t columns_of(const std::string& line) {
  // The lead byte fixes the sequence length: below 0x80 gives 1, below 0xE0 gives 2, below 0xF0
  // gives 3, otherwise 4.
  std::size_t columns = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    const std::string character = line.substr(i, length);
    // ASCII and "…" (E2 80 A6) count one column and every other character counts two. For example,
    // "ab…" followed by one CJK character gives 1+1+1+2 = 5. A two-byte letter such as é would
    // also count 2, so this is right only for the fixtures' characters.
    columns += (length == 1 || character == "\xe2\x80\xa6") ? 1 : 2;
    i += length;
  }
  return columns;
}

// A profile of one tile with one 10-cycle compute sample per kernel name
// (JSON string bodies, escapes allowed) at `clock_hz`.
std::string profile_with_kernels(const std::vector<std::string>& kernels, const std::string& clock_hz = "1000000000") {
  std::string samples;
  std::uint32_t start = 0;
  for (const auto& kernel : kernels) {
    // A comma goes before every sample except the first, so the array stays valid JSON.
    if (!samples.empty()) samples += ',';
    samples += "{\"start_cycle\": " + std::to_string(start) + ", \"end_cycle\": " + std::to_string(start + 10) +
               ", \"step\": {\"kind\": \"compute\", \"kernel\": \"" + kernel + "\"}}";
    start += 10;
  }
  // clock_hz is inserted without quotes, so passing "0" makes a numeric zero clock. The profile
  // always has exactly one tile, physical tile 0.
  return "{\"version\": 1, \"clock_hz\": " + clock_hz + ", \"tiles\": [{\"physical_tile\": 0, \"samples\": [" + samples +
         "]}]}";
}

// ---- 1. Options and values ----

TEST(CommandOptions, RepeatableOptionsTakeOneValueEach) {
  // The baseline puts every repeatable option after the profile. Each later variant moves one of
  // them in front of PROFILE. Identical output shows that option took exactly one value and did
  // not swallow the profile path as a second value.
  const CommandRun expected = run({"query", "examples/profile.json", "--tiles", "1", "--phases", "2", "--metadata", "block",
                                   "--limit", "2", "--format", "json"});
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"query", "--tiles", "1", "examples/profile.json", "--phases", "2", "--metadata",
                                    "block", "--limit", "2", "--format", "json"},
           {"query", "--phases", "2", "examples/profile.json", "--tiles", "1", "--metadata", "block", "--limit", "2",
            "--format", "json"},
           {"query", "--metadata", "block", "examples/profile.json", "--tiles", "1", "--phases", "2", "--limit", "2",
            "--format", "json"},
       }) {
    // args[1] is the option that was moved in front of the profile.
    SCOPED_TRACE(args[1]);
    const CommandRun result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected.out);
  }
  // Several uses still add up.
  const CommandRun two_tiles = run({"query", "--tiles", "1", "--tiles", "2", "examples/profile.json", "--group-by", "tile"});
  EXPECT_EQ(two_tiles.status, 0) << two_tiles.err;
  EXPECT_TRUE(contains(two_tiles.out, "tile 1 ") && contains(two_tiles.out, "tile 2 ")) << two_tiles.out;
}

// Each bad value must give exit 2, empty stdout, and a message naming the option, its accepted
// range and the value as given. The cases cover negatives, one past the maximum, empty strings,
// exponents, leading zeros, hex, a leading space, and option-specific bounds such as --jobs 1 to
// 1024 and --width 16 to 16384.
TEST(CommandOptions, NumbersAreCheckedNotCoerced) {
  struct {
    std::vector<std::string> args;
    std::string in_message;
  } cases[] = {
      {{"generate", "--seed", "-1", "-o", "-"}, "--seed: expected a whole number from 0 to 18446744073709551615, got '-1'\n"},
      {{"generate", "--seed", "18446744073709551616", "-o", "-"},
       "--seed: expected a whole number from 0 to 18446744073709551615, got '18446744073709551616'\n"},
      {{"generate", "--tile-count", "", "-o", "-"}, "--tile-count: expected a whole number from 1 to 4294967295, got ''\n"},
      {{"generate", "--tile-count", "4294967296", "-o", "-"},
       "--tile-count: expected a whole number from 1 to 4294967295, got '4294967296'\n"},
      {{"generate", "--supersteps", "1e3", "-o", "-"}, "--supersteps: expected a whole number from 1 to 4294967295, got '1e3'\n"},
      {{"generate", "--supersteps", "007", "-o", "-"}, "--supersteps: expected a whole number"},
      {{"generate", "--seed", "0x10", "-o", "-"}, "--seed: expected a whole number from 0 to 18446744073709551615, got '0x10'\n"},
      {{"query", "examples/profile.json", "--limit", " 3"}, "--limit: expected a whole number from 0 to 18446744073709551615, got ' 3'\n"},
      {{"query", "examples/profile.json", "--limit", "0x5"}, "--limit: expected a whole number"},
      {{"query", "examples/profile.json", "--samples", "-2"}, "--samples: expected a whole number"},
      {{"query", "examples/profile.json", "--at-offset", "18446744073709551616"}, "--at-offset: expected a whole number"},
      {{"query", "examples/profile.json", "--phases", "4294967296"},
       "--phases: expected numbers from 0 to 4294967295 and ranges such as 0-63,100, got '4294967296'\n"},
      {{"diff", "examples/profile.json", "examples/profile.json", "--tiles", "1e1"}, "--tiles: expected numbers from 0"},
      {{"diff", "examples/profile.json", "examples/profile.json", "--fail-above", "abc"},
       "--fail-above: expected a number from 0 to 1000000000 (such as 5 or 2.5), got 'abc'\n"},
      {{"diff", "examples/profile.json", "examples/profile.json", "--fail-above", "1e1"}, "--fail-above: expected a number"},
      {{"diff", "examples/profile.json", "examples/profile.json", "--fail-above", "5", "--min-cycles", "-1"},
       "--min-cycles: expected a whole number from 0 to 18446744073709551615, got '-1'\n"},
      {{"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b", "--jobs", "abc"},
       "--jobs: expected a whole number from 1 to 1024, got 'abc'\n"},
      {{"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b", "--jobs", "0x2"}, "--jobs: expected a whole number"},
      {{"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b", "--jobs", "0"},
       "--jobs: expected a whole number from 1 to 1024, got '0'\n"},
      {{"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b", "--jobs", "1025"}, "--jobs: expected a whole number"},
      {{"calibration", "diff", "a.json", "b.json", "--fail-above", "1", "--min-samples", "-1"},
       "--min-samples: expected a whole number from 0 to 18446744073709551615, got '-1'\n"},
      {{"calibration", "diff", "a.json", "b.json", "--min-samples", "99999999999999999999999"}, "--min-samples: expected a whole number"},
      {{"calibration", "diff", "a.json", "b.json", "--fail-above", "1e1"},
       "--fail-above: expected a number from 0 to 1000000000 (such as 5 or 2.5), got '1e1'\n"},
      {{"calibration", "diff", "a.json", "b.json", "--fail-above", "-1"}, "--fail-above: expected a number"},
      {{"timeline", "examples/profile.json", "-o", "x.png", "--width", "0x100"},
       "--width: expected a whole number from 16 to 16384, got '0x100'\n"},
      {{"timeline", "examples/profile.json", "-o", "x.png", "--top-kernels", "0x5"}, "--top-kernels: expected a whole number from 1 to 10"},
      {{"timeline", "examples/profile.json", "-o", "x.png", "--from-ms", "abc"},
       "--from-ms: expected a number from 0 to 1000000000000 (such as 5 or 2.5), got 'abc'\n"},
      {{"export", "examples/profile.json", "--format", "chrome-trace", "--to-ms", "1e3"}, "--to-ms: expected a number"},
      {{"query", "examples/profile.json", "--query", ""}, "--query: expected a file name, got \"\""},
      {{"generate", "-o", ""}, "--output: expected a file name"},
  };
  // The expected text is searched for after the "korvel-profile: " prefix. Messages ending in "\n"
  // must therefore run to the end of their line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_message);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, "korvel-profile: " + c.in_message)) << result.err;
  }
  // The largest values are taken as they are.
  const CommandRun largest = run({"generate", "--tile-count", "1", "--supersteps", "1", "--seed", "18446744073709551615", "-o", "-"});
  EXPECT_EQ(largest.status, 0) << largest.err;
  const CommandRun seed_max_minus_1 = run({"generate", "--tile-count", "1", "--supersteps", "1", "--seed", "18446744073709551614", "-o", "-"});
  EXPECT_NE(largest.out, seed_max_minus_1.out);
}

// Runs the command with its standard output on a terminal; returns the exit
// status, what reached the terminal and what went to stderr.
CommandRun run_on_terminal(const std::vector<std::string>& args) {
  // openpty gives a pseudo-terminal pair. The child's stdout is the slave end, so the command sees
  // a terminal there, while stderr goes to a file. If openpty fails, the default CommandRun is
  // returned without running anything.
  int master = -1, slave = -1;
  CommandRun result;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  const fs::path err = scratch() / "terminal-stderr";
  const pid_t child = fork();
  // In the child, dup2 leaves stdout on the terminal, so both original descriptors can be closed.
  // The master stays open only in the parent.
  if (child == 0) {
    dup2(slave, STDOUT_FILENO);
    close(master);
    close(slave);
    // Running through /bin/sh -c lets the shell parse the quoted command line and the 2>
    // redirection. _exit(127) is reached only if execl fails, and it leaves without running the
    // test process's exit handlers in the child.
    execl("/bin/sh", "sh", "-c", (korvel_test::command_line(args) + " 2>" + korvel_test::shell_quote(err.string())).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close its slave copy. Otherwise reading the master would block after the child
  // exits, instead of ending once every slave descriptor is closed.
  close(slave);
  char buffer[4096];
  for (;;) {
    // The loop reads until the terminal is drained, retrying reads interrupted by a signal. A
    // return of 0 or any other error ends the loop.
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  int raw = 0;
  // The wait comes after the terminal is drained, so a child producing more output than the
  // terminal buffers is not left blocked while the parent waits.
  waitpid(child, &raw, 0);
  // A child killed by a signal reports -1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.err = read_file(err);
  return result;
}

// Without -o, generate must refuse a terminal with exit 2 and say how to override it. Passing -o -
// writes the profile to the terminal anyway.
TEST(CommandOptions, GenerateRefusesATerminalUnlessAskedFor) {
  const CommandRun refused = run_on_terminal({"generate", "--tile-count", "1", "--supersteps", "1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(contains(refused.err, "korvel-profile: not writing a profile to a terminal; give -o FILE, or -o -"))
      << refused.err;
  const CommandRun forced = run_on_terminal({"generate", "--tile-count", "1", "--supersteps", "1", "-o", "-"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(contains(forced.out, "\"clock_hz\"")) << forced.out;
  // Not a terminal: standard output stays the default.
  EXPECT_EQ(run({"generate", "--tile-count", "1", "--supersteps", "1"}).status, 0);
}

// What would pour megabytes or binary onto a terminal is refused there, as
// generate refuses; asked for with -o -, or not on a terminal, it is written.
TEST(CommandOptions, LargeOrBinaryOutputRefusesATerminal) {
  // An empty message means the command is expected to write to the terminal. The PNG cases are
  // refused even with -o -, while SVG with -o - is written.
  const struct {
    std::vector<std::string> args;
    std::string message;  // empty: written to the terminal
  } cases[] = {
      {{"export", "examples/profile.json", "--format", "chrome-trace"},
       "korvel-profile: not writing a trace to a terminal; give -o FILE, or -o - for standard output\n"},
      {{"export", "examples/profile.json", "--format", "chrome-trace", "--tiles", "0", "-o", "-"}, ""},
      {{"timeline", "examples/profile.json", "-o", "-", "--format", "png"},
       "korvel-profile: not writing a PNG picture to a terminal; give -o FILE.png, or send standard output elsewhere\n"},
      {{"timeline", "examples/profile.json", "--format", "png"},
       "korvel-profile: not writing a PNG picture to a terminal; give -o FILE.png, or send standard output elsewhere\n"},
      {{"timeline", "examples/profile.json", "-o", "-", "--format", "svg", "--width", "16"}, ""},
      {{"report", "examples/profile.json"},
       "korvel-profile: not writing an HTML page to a terminal; give -o FILE.html, or -o - for standard output\n"},
      {{"export", "examples/profile.json", "--tiles", "0"},
       "korvel-profile: not writing a trace to a terminal; give -o FILE, or -o - for standard output\n"},
  };
  // Each refused case is run twice: on a terminal it must fail with exactly the message, and piped
  // it must succeed with output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const CommandRun on_terminal = run_on_terminal(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(on_terminal.status, 0) << on_terminal.err;
      EXPECT_FALSE(on_terminal.out.empty());
    } else {
      EXPECT_EQ(on_terminal.status, 2);
      EXPECT_EQ(on_terminal.out, "");
      EXPECT_EQ(on_terminal.err, c.message);
      // Not a terminal: the same command writes.
      const CommandRun piped = run(c.args);
      EXPECT_EQ(piped.status, 0) << piped.err;
      EXPECT_FALSE(piped.out.empty());
    }
  }
}

// Settings that select nothing: exit 2 where nothing useful can come out, a
// warning where part of what was asked is missing.
TEST(CommandOptions, SettingsThatSelectNothingSaySo) {
  // This is the base path for outputs; each case adds its own suffix. The commands that fail must
  // be stopped by their settings and not by the output path.
  const std::string out = (scratch() / "nothing-out").string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"timeline", "examples/profile.json", "-o", out + ".png", "--from-ms", "50"}, 2,
       "korvel-profile: --from-ms 50: the profile ends at 0.870 ms, so the window holds nothing\n"},
      {{"timeline", "examples/profile.json", "-o", out + ".png", "--tiles", "99"}, 2,
       "korvel-profile: --tiles 99: the profile has none of these tiles (it has tiles 0 to 15)\n"},
      {{"export", "examples/profile.json", "--format", "chrome-trace", "--tiles", "5000", "-o", out + ".json"}, 2,
       "korvel-profile: --tiles 5000: the profile has none of these tiles (it has tiles 0 to 15)\n"},
      {{"export", "examples/profile.json", "--format", "chrome-trace", "--tiles", "14-17", "-o", out + ".json"}, 0,
       "korvel-profile: warning: --tiles: 2 of the tiles given are not in the profile (16, 17)\n"},
      {{"generate", "--tile-count", "0", "-o", out + ".json"}, 2,
       "korvel-profile: --tile-count: expected a whole number from 1 to 4294967295, got '0'\n"},
      {{"generate", "--supersteps", "0", "-o", out + ".json"}, 2,
       "korvel-profile: --supersteps: expected a whole number from 1 to 4294967295, got '0'\n"},
      // -o writes the format asked for: here the table, which it once ignored.
      {{"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b", "-o", out + ".table", "--format", "table"}, 0,
       ""},
  };
  // stderr is compared exactly. The calibrate table case, with exit 0 and empty stderr, therefore
  // proves that -o with --format table prints no warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
}

// Every subcommand that does work takes --quiet (-q), which turns progress off.
TEST(CommandOptions, EverySubcommandTakesQuiet) {
  // The commands depend on their order: calibrate writes the .store file that show, merge, lookup
  // and diff read, and merge writes the .merged file that diff compares.
  const std::string out = (scratch() / "quiet-out").string();
  const std::vector<std::vector<std::string>> commands = {
      {"query", "examples/profile.json", "--limit", "1"},
      {"diff", "examples/profile.json", "examples/profile.json", "--limit", "1"},
      {"calibrate", "examples/profile.json", "--target", "t", "--build-id", "b", "-o", out + ".store"},
      {"calibration", "show", out + ".store"},
      {"calibration", "merge", out + ".store", "-o", out + ".merged"},
      {"calibration", "diff", out + ".store", out + ".merged"},
      {"calibration", "lookup", out + ".store", "--kernel", "gemm-f16"},
      {"generate", "--tile-count", "1", "--supersteps", "1", "-o", out + ".json"},
      {"timeline", "examples/profile.json", "-o", out + ".svg", "--width", "16"},
      {"export", "examples/profile.json", "--format", "chrome-trace", "-o", out + ".trace"},
      {"report", "examples/profile.json", "-o", out + ".html"},
  };
  for (const auto& args : commands) {
    // Both spellings are appended after every other argument, and each run must exit 0 with
    // nothing on stderr.
    for (const std::string flag : {"--quiet", "-q"}) {
      std::vector<std::string> quiet = args;
      quiet.push_back(flag);
      SCOPED_TRACE(args[0] + " " + args[1] + " " + flag);
      const CommandRun result = run(quiet);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
    }
  }
}

// One query file groups by metadata with no key. The other groups by kernel with a key that
// grouping does not use.
TEST(CommandOptions, WarnsWhenTheMetadataKeyDoesNotApply) {
  write_file(scratch() / "metadata-no-key.json", R"({"group_by": "metadata"})");
  write_file(scratch() / "key-with-kernel.json", R"({"group_by": "kernel", "metadata_key": "block"})");
  const std::string dir = scratch().string();
  struct {
    std::string name;
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {"option without key", {"query", "examples/profile.json", "--group-by", "metadata"}, "without --metadata-key"},
      {"file without key", {"query", "examples/profile.json", "--query", dir + "/metadata-no-key.json"}, "without --metadata-key"},
      {"key with kernel option", {"query", "examples/profile.json", "--metadata-key", "block"}, "\"block\" is ignored"},
      {"key in file with kernel", {"query", "examples/profile.json", "--query", dir + "/key-with-kernel.json"}, "\"block\" is ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "korvel-profile: warning: ")) << result.err;
    EXPECT_TRUE(contains(result.err, c.warning)) << result.err;
  }
  // The report itself is as specified: one "(missing)" group of every sample.
  const CommandRun grouped = run({"query", "examples/profile.json", "--group-by", "metadata", "--format", "csv"});
  EXPECT_TRUE(contains(grouped.out, "\n(missing),,(missing),2690,")) << grouped.out;
  // No warning where the key is used.
  EXPECT_EQ(run({"query", "examples/profile.json", "--group-by", "metadata", "--metadata-key", "block"}).err, "");
}

TEST(CommandOptions, CalibrateNamesWhatWentWrong) {
  // The clock fixtures are written again here, so this test does not depend on another test having
  // run first.
  write_file(scratch() / "clock-a.json", R"({"clock_hz": 1, "tiles": []})");
  write_file(scratch() / "clock-b.json", R"({"clock_hz": 2, "tiles": []})");
  const std::string a = scratch().string() + "/clock-a.json", b = scratch().string() + "/clock-b.json";

  const CommandRun none = run({"calibrate", "--target", "t", "--build-id", "b"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "korvel-profile: at least one profile is required\n");
  const CommandRun help = run({"calibrate", "--help"});
  EXPECT_TRUE(contains(help.out, "Usage: korvel-profile calibrate [OPTIONS] PROFILE...\n")) << help.out;
  const auto profile_line = help.out.find("  PROFILE");
  ASSERT_NE(profile_line, std::string::npos) << help.out;
  // Only the help line that starts at "  PROFILE" is checked, from there up to the next newline,
  // and it must mark the argument as required.
  EXPECT_TRUE(contains(help.out.substr(profile_line, help.out.find('\n', profile_line) - profile_line), "(required)"));

  // Differing clocks give exit 1, not 2. The second line lists each path with its clock in the
  // order given.
  const CommandRun mixed = run({"calibrate", a, b, "--target", "t", "--build-id", "b"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.err, "korvel-profile: profile clock frequencies differ\nkorvel-profile: clocks: " + a + " 1 Hz, " + b +
                           " 2 Hz\n");

  // One rule for a file given twice, with or without a store: it is refused
  // before anything is read, as diff refuses "- -".
  const struct {
    std::vector<std::string> profiles;
    std::string repeated;
  } repeats[] = {
      {{a, "examples/profile.json", a}, a},
      {{"examples/profile.json", "./examples/profile.json"}, "./examples/profile.json"},
      {{"-", "-"}, "<stdin>"},
  };
  // The repeats cover a path given twice but not adjacently, one file under two spellings (named
  // by its later spelling) and "- -" (named <stdin>). Each is tried with and without an -o store.
  for (const auto& c : repeats) {
    for (const bool store : {false, true}) {
      std::vector<std::string> args = {"calibrate"};
      args.insert(args.end(), c.profiles.begin(), c.profiles.end());
      args.insert(args.end(), {"--target", "t", "--build-id", "b"});
      if (store) args.insert(args.end(), {"-o", (scratch() / "never.json").string()});
      SCOPED_TRACE(c.repeated + (store ? " into a store" : ""));
      // "{}" is fed on standard input so the "-" cases have something to read. Every case must
      // still exit 2 with empty stdout.
      const CommandRun twice = run(args, "{}");
      EXPECT_EQ(twice.status, 2);
      EXPECT_EQ(twice.out, "");
      // With a store, "- -" is refused for a different reason, so only its status and empty stdout
      // are checked.
      if (store && c.repeated == "<stdin>") continue;  // standard input cannot be a store's source either
      EXPECT_EQ(twice.err, "korvel-profile: " + c.repeated +
                               " is given more than once; a profile may be counted only once\n");
    }
  }
  // The store file must not exist after all these refusals, which shows each one happens before
  // anything is written.
  EXPECT_FALSE(fs::exists(scratch() / "never.json"));
}

// --limit 0 must say the limit hid the groups and give the matched count. A filter that matches
// nothing instead says "no matching samples".
TEST(CommandOptions, LimitZeroSaysWhatHappened) {
  const CommandRun cut = run({"query", "examples/profile.json", "--limit", "0"});
  EXPECT_EQ(cut.status, 0);
  EXPECT_TRUE(contains(cut.out, "no group shown: the limit is 0 (2690 samples matched)")) << cut.out;
  EXPECT_FALSE(contains(cut.out, "no matching samples"));
  const CommandRun none = run({"query", "examples/profile.json", "--kernel", "absent"});
  EXPECT_TRUE(contains(none.out, "no matching samples")) << none.out;
}

// By default CSV writes only the group table and warns when --samples asked for more. --csv-table
// samples writes a header plus one row per listed sample: 1 + 3 = 4 lines.
TEST(CommandOptions, BothTablesReachCsv) {
  const CommandRun groups = run({"query", "examples/profile.json", "--samples", "3", "--format", "csv"});
  EXPECT_EQ(groups.status, 0);
  EXPECT_TRUE(contains(groups.err, "korvel-profile: warning: --format csv writes the group table only")) << groups.err;
  EXPECT_TRUE(groups.out.starts_with("name,sample_count,"));

  const CommandRun samples = run({"query", "examples/profile.json", "--samples", "3", "--format", "csv", "--csv-table", "samples"});
  EXPECT_EQ(samples.status, 0) << samples.err;
  EXPECT_EQ(samples.err, "");
  const auto lines = lines_of(samples.out);
  ASSERT_EQ(lines.size(), 4u) << samples.out;
  EXPECT_EQ(lines[0], "physical_tile,offset,duration,phase,epoch,kind,operation,kernel,metadata");
  // The longest sample of the example, as the JSON output lists it.
  EXPECT_EQ(lines[1], "13,799967,88733,22,0,synchronization,layer22/sync,,\"[{\"\"name\"\":\"\"reason\"\",\"\"value\"\":\"\"Barrier\"\"}]\"");

  // Asking for the sample table without --samples warns that no sample is listed.
  const CommandRun no_samples = run({"query", "examples/profile.json", "--format", "csv", "--csv-table", "samples"});
  EXPECT_TRUE(contains(no_samples.err, "lists no sample: give --samples N")) << no_samples.err;
}

// ---- 2. Output a person reads ----

TEST(CommandTable, DefaultTablesFitEightyColumns) {
  // Every line of default text output, headers and rows alike, must fit 80 display columns as
  // columns_of counts them.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"query", "examples/profile.json"},
           {"query", "examples/profile.json", "--query", "examples/compute-by-tile.json"},
           {"query", "examples/profile.json", "--group-by", "operation", "--samples", "10"},
           {"query", "examples/profile.json", "--group-by", "phase", "--at-offset", "5000", "--samples", "3"},
       }) {
    SCOPED_TRACE(args.back());
    const CommandRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& line : lines_of(result.out)) EXPECT_LE(columns_of(line), 80u) << line;
  }
}

TEST(CommandTable, ColumnsAreChosenAndWideShowsAll) {
  // Returns the first line that starts with "GROUP", or an empty string if there is none.
  const auto header_of = [](const std::string& out) {
    for (const auto& line : lines_of(out)) {
      if (line.starts_with("GROUP")) return line;
    }
    return std::string();
  };
  const CommandRun standard = run({"query", "examples/profile.json"});
  // The default header shows a chosen subset of columns. --columns shows exactly the named ones in
  // the given order, and --wide shows all fourteen.
  EXPECT_EQ(header_of(standard.out), "GROUP           SAMPLES  PHASE MS  WORK CYCLES    P50    P95    MAX");
  const CommandRun chosen = run({"query", "examples/profile.json", "--columns", "tile_count,first_offset,mean_cycles"});
  EXPECT_EQ(header_of(chosen.out), "GROUP           TILES  FIRST OFFSET  MEAN CYCLES");
  // The gemm-f16 row's values must sit right-aligned under the three chosen headers.
  EXPECT_TRUE(contains(chosen.out, "\ngemm-f16           16         75500      13846.3\n")) << chosen.out;
  const CommandRun wide = run({"query", "examples/profile.json", "--wide"});
  EXPECT_EQ(header_of(wide.out),
            "GROUP           SAMPLES  TILES  PHASES  PHASE CYCLES  PHASE MS  WORK CYCLES  AVG TILES  MEAN CYCLES    "
            "P50    P95    MAX  FIRST OFFSET  LAST OFFSET");
  // An unknown column name gives exit 2 and a message listing the valid names.
  const CommandRun unknown = run({"query", "examples/profile.json", "--columns", "samples"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(contains(unknown.err, "--columns: unknown column \"samples\"; the columns are name, sample_count,"))
      << unknown.err;
}

TEST(CommandTable, WidthsFollowDisplayColumnsAndLongNamesAreCut) {
  // The four kernels are two CJK characters (2 columns each), an emoji followed by "x" (a 4-byte
  // sequence), a short ASCII name, and 100 k's to force a cut.
  const std::string long_name(100, 'k');
  write_file(scratch() / "wide-names.json",
             profile_with_kernels({"\u6570\u636e", "\xf0\x9f\x98\x80x", "ab", long_name}));
  const CommandRun table = run({"query", (scratch() / "wide-names.json").string(), "--sort-by", "name"});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto lines = lines_of(table.out);
  std::vector<std::string> rows;
  // The header and the four kernel rows are picked out by their first byte: 0xE6 leads the CJK
  // name and 0xF0 leads the emoji name.
  for (const auto& line : lines) {
    if (line.starts_with("GROUP") || line.starts_with("ab") || line.starts_with("k") || line.starts_with("\xe6") ||
        line.starts_with("\xf0")) {
      rows.push_back(line);
    }
  }
  ASSERT_EQ(rows.size(), 5u) << table.out;
  // Every row ends at the same display column, whatever its characters.
  for (const auto& row : rows) EXPECT_EQ(columns_of(row), columns_of(rows[0])) << row;
  for (const auto& row : rows) EXPECT_LE(columns_of(row), 80u) << row;
  // The long name is cut with "…"; JSON and CSV keep it whole.
  EXPECT_TRUE(contains(table.out, "kkk\xe2\x80\xa6 ")) << table.out;
  EXPECT_FALSE(contains(table.out, long_name));
  EXPECT_TRUE(contains(run({"query", (scratch() / "wide-names.json").string(), "--format", "json"}).out, long_name));
  EXPECT_TRUE(contains(run({"query", (scratch() / "wide-names.json").string(), "--format", "csv"}).out, long_name));
  // --wide still caps a cell at 60 columns.
  const CommandRun wide = run({"query", (scratch() / "wide-names.json").string(), "--wide"});
  // The 60-column cap is filled as 59 k's plus the one-column ellipsis.
  EXPECT_TRUE(contains(wide.out, std::string(59, 'k') + "\xe2\x80\xa6 ")) << wide.out;
}

TEST(CommandTable, OnePrecisionPerColumnAndCountsInWords) {
  const CommandRun result = run({"query", "examples/profile.json", "--samples", "1", "--wide"});
  ASSERT_EQ(result.status, 0);
  const auto lines = lines_of(result.out);
  const auto header = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("GROUP"); });
  ASSERT_NE(header, lines.end());
  // ms_end is the byte index just past "PHASE MS". Values are right-aligned to it, so with three
  // decimals the point sits 4 bytes before the end, as in "16.714".
  const std::size_t ms_end = header->find("PHASE MS") + std::string("PHASE MS").size();
  // Data rows run from just after the header to the first empty line.
  for (auto row = header + 1; row != lines.end() && !row->empty(); ++row) {
    // Three decimals in every row, 16.714 and 0.003 alike.
    EXPECT_EQ((*row)[ms_end - 4], '.') << *row;
  }
  // Counts use the singular form for one: "1 sample", not "1 samples".
  EXPECT_TRUE(contains(result.out, "\nlongest 1 sample\n")) << result.out;
  write_file(scratch() / "one.json", profile_with_kernels({"gemm"}));
  const CommandRun one = run({"query", (scratch() / "one.json").string()});
  // One 10-cycle sample at 1000 MHz shows the singular forms and a span that rounds to 0.000 ms.
  EXPECT_TRUE(one.out.starts_with("1 sample on 1 tile, 1 matched\nspan 10 cycles = 0.000 ms at 1000 MHz\n")) << one.out;
  const CommandRun calibration = run({"calibrate", (scratch() / "one.json").string(), "--target", "t", "--build-id", "b"});
  // calibrate also uses the singular: "1 measurement".
  EXPECT_TRUE(contains(calibration.out, "\n1 measurement (cycles per invocation)")) << calibration.out;
}

// With a zero clock, no millisecond figure appears anywhere in the table: the span line names the
// unknown clock and the phase-ms cell shows a dash. JSON writes 0 instead.
TEST(CommandTable, ZeroClockShowsADash) {
  write_file(scratch() / "no-clock.json", profile_with_kernels({"gemm"}, "0"));
  const CommandRun table = run({"query", (scratch() / "no-clock.json").string()});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(contains(table.out, "span 10 cycles at an unknown clock (0 Hz)\n")) << table.out;
  EXPECT_TRUE(contains(table.out, "\ngemm         1         -  ")) << table.out;
  EXPECT_FALSE(contains(table.out, "0.000"));
  const CommandRun json = run({"query", (scratch() / "no-clock.json").string(), "--format", "json"});
  EXPECT_TRUE(contains(json.out, "\"phase_ms\": 0,")) << json.out;
}

TEST(CommandTable, TextsCannotDriveTheTerminalOrPassForOthers) {
  // ESC, a literal backslash-x, C1 CSI, a right-to-left override, a line separator.
  write_file(scratch() / "hostile.json",
             profile_with_kernels({"a\\u001b", "a\\\\x1b", "c1\\u009b", "rtl\\u202eevil", "line\\u2028break"}));
  // --sort-by name makes the rows come out in a fixed order, so each row's start can be checked
  // after a newline.
  const CommandRun table = run({"query", (scratch() / "hostile.json").string(), "--sort-by", "name"});
  ASSERT_EQ(table.status, 0) << table.err;
  for (const std::string shown : {"a\\x1b ", "a\\\\x1b ", "c1\\u009b ", "rtl\\u202eevil ", "line\\u2028break "}) {
    EXPECT_TRUE(contains(table.out, "\n" + shown)) << shown << "\n" << table.out;
  }
  // The raw bytes of these control and direction characters must not appear anywhere in the table.
  for (const std::string raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8"}) EXPECT_FALSE(contains(table.out, raw));
  // Echoed values and paths on stderr are escaped the same way.
  const CommandRun word = run({"query", "examples/profile.json", "--group-by", "kernel\x1b[2J\\"});
  // The --group-by value with an ESC and a trailing backslash is echoed with the same escaping:
  // \x1b for ESC and a doubled backslash.
  EXPECT_TRUE(contains(word.err, "got \"kernel\\x1b[2J\\\\\"")) << word.err;
  const CommandRun path = run({"query", "missing\xe2\x80\xae.json"});
  EXPECT_EQ(path.status, 2);
  // A profile path containing U+202E is escaped in the file error, just as table cells are.
  EXPECT_TRUE(contains(path.err, "korvel-profile: missing\\u202e.json: ")) << path.err;
  const CommandRun query_path = run({"query", "examples/profile.json", "--query", "q\x1b.json"});
  EXPECT_TRUE(contains(query_path.err, "korvel-profile: q\\x1b.json: ")) << query_path.err;
}

// ---- 3. Messages ----

TEST(CommandMessages, EveryMessageNamesTheCommand) {
  // The fixtures are JSON cut inside a string, a UTF-8 byte-order mark, a gzip header and bytes
  // starting with NUL. In cut.json, the string "comp opens at zero-based byte 95.
  write_file(scratch() / "cut.json", R"({"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"start_cycle": 0, "step": {"kind": "comp)");
  write_file(scratch() / "bom.json", "\xef\xbb\xbf{\"clock_hz\": 1, \"tiles\": []}");
  write_file(scratch() / "gzip.json", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  write_file(scratch() / "binary.json", std::string("\x00\x01\x02\x03", 4));
  const std::string dir = scratch().string();
  struct {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::vector<std::string> lines;
  } cases[] = {
      {"option twice", {"query", "examples/profile.json", "--limit", "1", "--limit", "2"}, "", {"--limit is given more than once"}},
      {"option without value", {"query", "examples/profile.json", "--limit"}, "", {"--limit needs a value"}},
      {"missing profile", {"query"}, "", {"PROFILE is required"}},
      {"string cut off", {"query", dir + "/cut.json"}, "", {"a string is not closed (it opens at byte 95)"}},
      {"byte-order mark", {"query", dir + "/bom.json"}, "", {dir + "/bom.json: starts with a byte-order mark"}},
      {"gzip", {"query", dir + "/gzip.json"}, "",
       {dir + "/gzip.json: is gzip-compressed, not a JSON text", "decompress it first: zcat " + dir + "/gzip.json | korvel-profile query -"}},
      {"gzip on stdin", {"query", "-"}, std::string("\x1f\x8b\x08\x00", 4),
       {"<stdin>: is gzip-compressed", "zcat FILE | korvel-profile query -"}},
      {"binary", {"query", dir + "/binary.json"}, "", {"is not a JSON text: it starts with byte 0x00 (at byte 0)"}},
      {"stdin named", {"query", "-"}, "{", {"<stdin>: "}},
  };
  // Every case must exit 2, and every stderr line, not just the first, must start with the command
  // name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun result = run(c.args, c.stdin_text);
    EXPECT_EQ(result.status, 2);
    const auto lines = lines_of(result.err);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("korvel-profile: ")) << line;
    for (const auto& part : c.lines) EXPECT_TRUE(contains(result.err, part)) << result.err;
  }
}

// ---- 4. Help ----

TEST(CommandHelp, TypesDefaultsMembersAndVersion) {
  const CommandRun query = run({"query", "--help"});
  ASSERT_EQ(query.status, 0);
  // The query help shows a value placeholder for each option, the alias --sample-limit, and the
  // defaults.
  for (const std::string part : {"--limit N", "--samples, --sample-limit N", "--at-offset N", "--tiles LIST",
                                 "--group-by WORD", "(default 0)", "kernel (default)"}) {
    EXPECT_TRUE(contains(query.out, part)) << part;
  }
  // Every query-file member, with the option that sets it.
  for (const std::string member : {"group_by", "sort_by", "kind", "kernel", "operation_contains", "tiles", "phases",
                                   "metadata", "metadata_key", "at_offset", "limit", "sample_limit"}) {
    EXPECT_TRUE(contains(query.out, "\n  " + member + " ")) << member;
  }
  // sample_limit's line must name --samples as the option that sets it.
  EXPECT_TRUE(contains(query.out, "sample_limit        --samples")) << query.out;
  const CommandRun generate = run({"generate", "--help"});
  for (const std::string part : {"--tile-count N", "(default 1472)", "--supersteps N", "(default 400)", "--seed N", "(default 1)"}) {
    EXPECT_TRUE(contains(generate.out, part)) << part;
  }
  // --version at the top level, under each subcommand and under each calibration subcommand exits
  // 0 with the same single line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"query", "--version"}, {"calibrate", "--version"}, {"generate", "--version"},
        {"calibration", "--version"}, {"calibration", "merge", "--version"}, {"calibration", "lookup", "--version"},
        {"calibration", "diff", "--version"}, {"calibration", "show", "--version"}}) {
    SCOPED_TRACE(args[0]);
    const CommandRun version = run(args);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "korvel-profile 0.1.0\n");
  }
}

// Finding the subcommands: the bare command and a bare `calibration` list every
// subcommand with one line each, a mistyped one gets the nearest name, and
// `help` shows any (sub)command's help.
TEST(CommandHelp, SubcommandsAreListedSuggestedAndHelped) {
  // The bare command exits 2 and lists the subcommands on stderr, one per line, each indented two
  // spaces.
  const CommandRun bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  for (const std::string name : {"query", "calibrate", "generate", "diff", "calibration", "timeline", "export", "report"}) {
    EXPECT_TRUE(contains(bare.err, "\n  " + name + " ")) << name << "\n" << bare.err;
  }
  const CommandRun calibration = run({"calibration"});
  EXPECT_EQ(calibration.status, 2);
  for (const std::string name : {"merge", "lookup", "diff", "show"}) {
    EXPECT_TRUE(contains(calibration.err, "\n  " + name + " ")) << name << "\n" << calibration.err;
  }
  // The calibration listing holds only its own subcommands, not the top-level ones.
  EXPECT_FALSE(contains(calibration.err, "\n  query ")) << calibration.err;

  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } mistakes[] = {
      {{"querry", "x"}, "korvel-profile: unknown subcommand 'querry'; did you mean 'query'?"},
      {{"calibrte"}, "korvel-profile: unknown subcommand 'calibrte'; did you mean 'calibrate'?"},
      {{"calibration", "foo"}, "korvel-profile: unknown subcommand 'foo' of 'calibration'"},
      {{"calibration", "lokup", "s.json"}, "korvel-profile: unknown subcommand 'lokup' of 'calibration'; did you mean 'lookup'?"},
      {{"zzzzzz"}, "korvel-profile: unknown subcommand 'zzzzzz'"},
      {{"help", "qeury"}, "korvel-profile: unknown subcommand 'qeury'; did you mean 'query'?"},
      {{"query", "examples/profile.json", "--tyles", "0-3"},
       "korvel-profile: the following arguments were not expected: 0-3 --tyles; did you mean '--tiles'? (see --help)"},
  };
  // Only the first stderr line is compared. Close misspellings get a suggestion while "zzzzzz" and
  // "foo" get none, and an unexpected option is listed after its stray value.
  for (const auto& c : mistakes) {
    SCOPED_TRACE(c.args[0]);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line);
  }

  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"help", "query"},
                                               {"help", "calibration"}, {"help", "calibration", "diff"}}) {
    SCOPED_TRACE(args.back());
    // with_flag drops the leading "help" word and appends --help; for bare "help" that leaves just
    // {"--help"}. Both forms must print identical output.
    std::vector<std::string> with_flag(args.begin() + 1, args.end());
    with_flag.push_back("--help");
    const CommandRun help = run(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, run(with_flag).out);
  }
}

}  // namespace
