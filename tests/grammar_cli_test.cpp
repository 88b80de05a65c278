// One grammar for every subcommand: the same option for the same idea
// (-o FILE, --tiles LIST, --from-ms/--to-ms, --kind, --kernel), old spellings
// that still work with one line on stderr, help a person can read, progress
// on a terminal, and tables that say what a limit hid.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

fs::path scratch() {
  static const fs::path dir = korvel_test::make_temp_folder("grammar_cli_test");
  return dir;
}

CommandRun run(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
  return korvel_test::run_command(scratch(), args, stdin_text);
}

std::string path(const std::string& name) { return (scratch() / name).string(); }

const std::string kExample = "examples/profile.json";
const std::string kAfter = "examples/profile-after.json";

// Runs the command with one of its streams on a pseudo-terminal of `columns`
// columns (stdout when `terminal_stdout`, else stderr) and the other caught
// in a file; `environment` is put before the command ("NAME=value ...").
CommandRun run_on_terminal(const std::vector<std::string>& args, bool terminal_stdout, unsigned short columns = 80,
                           const std::string& environment = {}) {
  CommandRun result;
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = 24;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return result;
  const fs::path caught = scratch() / "caught";
  const pid_t child = fork();
  if (child == 0) {
    dup2(slave, terminal_stdout ? STDOUT_FILENO : STDERR_FILENO);
    close(master);
    close(slave);
    const std::string redirect = (terminal_stdout ? " 2>" : " >") + korvel_test::shell_quote(caught.string());
    const std::string command = korvel_test::command_line(args);
    // command_line starts with "cd DIR && COMMAND": the environment goes before the command.
    const std::size_t at = command.find("&& ") + 3;
    const std::string line = command.substr(0, at) + environment + (environment.empty() ? "" : " ") + command.substr(at);
    execl("/bin/sh", "sh", "-c", (line + redirect + " </dev/null").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string on_terminal;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      on_terminal.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  int raw = 0;
  waitpid(child, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  (terminal_stdout ? result.out : result.err) = on_terminal;
  (terminal_stdout ? result.err : result.out) = read_file(caught);
  return result;
}

// ---- One option for one idea ----

// The replaced spellings give the same output as the new ones, with exactly
// one line on stderr naming the new spelling, however often they are used.
TEST(Grammar, OldSpellingsStillWorkWithOneLine) {
  const struct {
    std::vector<std::string> old_args, new_args;
    std::string line;
  } cases[] = {
      {{"query", kExample, "--tile", "1", "--tile", "3", "--group-by", "tile"},
       {"query", kExample, "--tiles", "1,3", "--group-by", "tile"},
       "korvel-profile: warning: --tile is an old spelling; use --tiles\n"},
      {{"query", kExample, "--phase=2", "--phase", "4", "--group-by", "phase"},
       {"query", kExample, "--phases", "2", "--phases", "4", "--group-by", "phase"},
       "korvel-profile: warning: --phase is an old spelling; use --phases\n"},
      {{"diff", kExample, kAfter, "--tile", "0", "--limit", "3"},
       {"diff", kExample, kAfter, "--tiles", "0", "--limit", "3"},
       "korvel-profile: warning: --tile is an old spelling; use --tiles\n"},
      {{"timeline", kExample, "--format", "svg", "--by", "kernel", "--kernels", "2", "--width", "40"},
       {"timeline", kExample, "--format", "svg", "--by", "kernel", "--top-kernels", "2", "--width", "40"},
       "korvel-profile: warning: --kernels is an old spelling; use --top-kernels\n"},
      {{"generate", "--tiles", "2", "--supersteps", "2"},
       {"generate", "--tile-count", "2", "--supersteps", "2"},
       "korvel-profile: warning: --tiles is an old spelling; use --tile-count\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_args[0] + " " + c.line);
    const CommandRun old_run = run(c.old_args), new_run = run(c.new_args);
    ASSERT_EQ(new_run.status, 0) << new_run.err;
    EXPECT_EQ(new_run.err, "");
    EXPECT_EQ(old_run.status, 0) << old_run.err;
    EXPECT_EQ(old_run.err, c.line);
    EXPECT_EQ(old_run.out, new_run.out);
  }
  // Errors name the new spelling.
  const CommandRun bad = run({"query", kExample, "--tile", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "korvel-profile: --tiles: expected numbers from 0 to 4294967295 and ranges")) << bad.err;
}

// -o FILE writes what standard output would have shown, for every subcommand
// that writes; FILE then holds the same bytes and standard output nothing.
TEST(Grammar, OutputGoesToTheFileInsteadOfStandardOutput) {
  ASSERT_EQ(run({"calibrate", kExample, "--target", "t", "--build-id", "b", "-o", path("store.json")}).status, 0);
  ASSERT_EQ(run({"calibrate", kAfter, "--target", "t", "--build-id", "c", "-o", path("store-after.json")}).status, 0);
  ASSERT_EQ(run({"pack", kExample, "-o", path("example.packed")}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"query", kExample, "--kind", "compute", "--samples", "2"},
      {"query", kExample, "--format", "csv"},
      {"diff", kExample, kAfter, "--format", "json"},
      {"calibrate", kExample, "--target", "t", "--build-id", "b"},
      {"calibrate", kExample, "--target", "t", "--build-id", "b", "--format", "json"},
      {"calibration", "show", path("store.json")},
      {"calibration", "lookup", path("store.json"), "--kernel", "gemm-f16"},
      {"calibration", "diff", path("store.json"), path("store-after.json")},
      {"calibration", "merge", path("store.json")},
      {"generate", "--tile-count", "2", "--supersteps", "3"},
      {"timeline", kExample, "--format", "svg", "--width", "32"},
      {"report", kExample},
      {"export", kExample, "--tiles", "0-1"},
      {"pack", kExample},
      {"unpack", path("example.packed")},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
    const CommandRun to_stdout = run(args);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    ASSERT_FALSE(to_stdout.out.empty());
    std::vector<std::string> with_file = args;
    const std::string file = path("written");
    fs::remove(file);
    with_file.insert(with_file.end(), {"-o", file});
    // calibrate -o without --format writes a store, as it always has; the table asks for it.
    if (args[0] == "calibrate" && args.back() == "b") with_file.insert(with_file.end(), {"--format", "table"});
    const CommandRun to_file = run(with_file);
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(read_file(file), to_stdout.out);
  }
  // calibrate: --format store on standard output is what -o writes.
  const CommandRun store = run({"calibrate", kExample, "--target", "t", "--build-id", "b", "--format", "store"});
  EXPECT_EQ(store.status, 0) << store.err;
  EXPECT_EQ(store.out, read_file(path("store.json")));
}

TEST(Grammar, TileAndPhaseListsAreOneSyntaxEverywhere) {
  const CommandRun listed = run({"query", kExample, "--tiles", "0-2,7", "--phases", "3-4", "--format", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const CommandRun repeated = run({"query", kExample, "--tiles", "0", "--tiles", "1-2", "--tiles", "7", "--phases", "3",
                                   "--phases", "4", "--format", "json"});
  EXPECT_EQ(repeated.out, listed.out);
  const CommandRun one_by_one = run({"query", kExample, "--tiles", "0,1,2,7", "--phases", "3,4", "--format", "json"});
  EXPECT_EQ(one_by_one.out, listed.out);
  // export: repeated --tiles add up too.
  const CommandRun export_listed = run({"export", kExample, "--tiles", "2-3"});
  const CommandRun export_repeated = run({"export", kExample, "--tiles", "2", "--tiles", "3"});
  ASSERT_EQ(export_listed.status, 0) << export_listed.err;
  EXPECT_EQ(export_repeated.out, export_listed.out);
  for (const std::string bad : {"", "1-", "3-1", "a", "-1", "0x3", "1,,2", "4294967296"}) {
    SCOPED_TRACE(bad);
    const CommandRun refused = run({"query", kExample, "--tiles", bad});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "korvel-profile: --tiles: expected numbers from 0 to 4294967295 and ranges such as 0-63,100, got '" +
                               bad + "'\n");
  }
}

// --from-ms and --to-ms place a window by the profile's clock: the example's
// 1850 MHz makes 0.1 ms 185000 cycles, so both spellings give one answer.
TEST(Grammar, TimeWindowsInMsAreCyclesAtTheProfilesClock) {
  const CommandRun in_ms = run({"query", kExample, "--from-ms", "0.1", "--to-ms", "0.2", "--format", "json"});
  const CommandRun in_cycles =
      run({"query", kExample, "--from-offset", "185000", "--to-offset", "370000", "--format", "json"});
  ASSERT_EQ(in_ms.status, 0) << in_ms.err;
  ASSERT_EQ(in_cycles.status, 0) << in_cycles.err;
  EXPECT_EQ(in_ms.out, in_cycles.out);
  const CommandRun everything = run({"query", kExample, "--format", "json"});
  EXPECT_NE(in_ms.out, everything.out);
  // An open side, and diff placing each profile's window by its own clock.
  EXPECT_EQ(run({"query", kExample, "--from-ms", "0.1", "--format", "json"}).out,
            run({"query", kExample, "--from-offset", "185000", "--format", "json"}).out);
  const CommandRun diff_ms = run({"diff", kExample, kAfter, "--to-ms", "0.2", "--format", "json"});
  ASSERT_EQ(diff_ms.status, 0) << diff_ms.err;
  EXPECT_EQ(diff_ms.out, run({"diff", kExample, kAfter, "--to-offset", "370000", "--format", "json"}).out);

  korvel_test::write_file(scratch() / "no-clock.json",
                          R"({"version": 1, "clock_hz": 0, "tiles": [{"physical_tile": 0, "samples": [)"
                          R"({"start_cycle": 0, "end_cycle": 10, "step": {"kind": "compute"}}]}]})");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"query", kExample, "--from-ms", "0.1", "--from-offset", "5"},
       "korvel-profile: --from-ms and --from-offset cannot be given together\n"},
      {{"query", kExample, "--from-ms", "0.2", "--to-ms", "0.1"}, "korvel-profile: --to-ms must be later than --from-ms\n"},
      {{"query", path("no-clock.json"), "--to-ms", "1"},
       "korvel-profile: --from-ms and --to-ms need the profile's clock, which is 0 in this profile; give "
       "--from-offset and --to-offset in cycles\n"},
      {{"export", kExample, "--from-offset", "99999999"},
       "korvel-profile: --from-offset 99999999: the profile ends at cycle 1609309, so the window holds nothing\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.err);
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.err);
  }
  // The pictures take the same cycle options as the query.
  EXPECT_EQ(run({"export", kExample, "--from-ms", "0.1", "--to-ms", "0.2"}).out,
            run({"export", kExample, "--from-offset", "185000", "--to-offset", "370000"}).out);
}

// --kind and --kernel choose samples in export and timeline as in query.
TEST(Grammar, KindAndKernelChooseTheSamplesOfPicturesAndTraces) {
  const auto events = [](const std::string& trace) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(trace)) {
      if (contains(line, "\"ph\":\"X\"") && contains(line, "\"cat\":\"") && !contains(line, "\"cat\":\"exchange activity"))
        found.push_back(line);
    }
    return found;
  };
  const CommandRun compute = run({"export", kExample, "--kind", "compute"});
  ASSERT_EQ(compute.status, 0) << compute.err;
  const auto compute_events = events(compute.out);
  ASSERT_FALSE(compute_events.empty());
  for (const auto& line : compute_events) EXPECT_TRUE(contains(line, "\"cat\":\"compute\"")) << line;
  // As many as the query counts.
  EXPECT_TRUE(contains(run({"query", kExample, "--kind", "compute"}).out, ", 1294 matched\n"));
  EXPECT_EQ(compute_events.size(), 1294u);

  const CommandRun gemm = run({"export", kExample, "--kernel", "gemm-f16"});
  const auto gemm_events = events(gemm.out);
  ASSERT_FALSE(gemm_events.empty());
  for (const auto& line : gemm_events) EXPECT_TRUE(contains(line, "\"name\":\"gemm-f16\"")) << line;
  EXPECT_TRUE(events(run({"export", kExample, "--kernel", "absent"}).out).empty());

  // The picture of one kind differs from the whole one and from another kind's.
  const auto picture = [](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"timeline", kExample, "--format", "svg", "--width", "64"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CommandRun result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  const std::string whole = picture({}), exchange = picture({"--kind", "exchange"}), idle = picture({"--kind", "idle"});
  EXPECT_NE(whole, exchange);
  EXPECT_NE(exchange, idle);
  const CommandRun bad_kind = run({"export", kExample, "--kind", "computer"});
  EXPECT_EQ(bad_kind.status, 2);
  EXPECT_EQ(bad_kind.err,
            "korvel-profile: --kind: expected one of exchange, compute, synchronization or idle, got \"computer\"\n");
}

// ---- Help a person can read ----

// Every subcommand's help fits 80 columns off a terminal, shows values in
// words rather than the parser's labels, a default or "required" for every
// option that takes a value, examples and exit statuses.
TEST(Help, EverySubcommandsHelpIsReadable) {
  const std::vector<std::vector<std::string>> subcommands = {
      {},          {"query"},    {"diff"},   {"calibrate"}, {"calibration"}, {"calibration", "merge"},
      {"calibration", "lookup"}, {"calibration", "diff"},   {"calibration", "show"}, {"generate"},
      {"timeline"}, {"report"},  {"export"}, {"pack"},      {"unpack"},      {"serve"},
  };
  for (const auto& words : subcommands) {
    std::vector<std::string> args = {"help"};
    args.insert(args.end(), words.begin(), words.end());
    SCOPED_TRACE(words.empty() ? "korvel-profile" : words.back());
    const CommandRun help = run(args);
    ASSERT_EQ(help.status, 0) << help.err;
    for (const auto& line : lines_of(help.out)) EXPECT_LE(line.size(), 80u) << line;
    for (const std::string label : {"UINT", "INT:", "FLOAT", "TEXT:", "NONNEGATIVE", "[default", "Needs:", "Excludes:",
                                    "REQUIRED", ":{", " in ["}) {
      EXPECT_FALSE(contains(help.out, label)) << label << "\n" << help.out;
    }
    EXPECT_TRUE(contains(help.out, "\nExamples:\n  korvel-profile ")) << help.out;
    EXPECT_TRUE(contains(help.out, "\nExit status:\n  0 ")) << help.out;
    // Each option entry: its names, a value name, and its description up to the next entry.
    const auto lines = lines_of(help.out);
    bool in_options = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].ends_with(":") && !lines[i].starts_with(" ")) in_options = lines[i] == "Options:";
      if (!in_options || !lines[i].starts_with("  -")) continue;
      const std::string left = lines[i].substr(2, lines[i].find("  ", 2) - 2);
      std::string entry = lines[i];
      for (std::size_t j = i + 1; j < lines.size() && lines[j].starts_with("    "); ++j) {
        entry.push_back(' ');
        entry.append(lines[j], lines[j].find_first_not_of(' '));
      }
      const bool takes_value = left.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
      if (takes_value) {
        EXPECT_TRUE(contains(entry, "default") || contains(entry, "(required)") || contains(entry, "instead of standard output"))
            << entry;
      }
    }
  }
  // Values in words, as the options read them, whatever the wrapping.
  const auto flat = [](const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    for (std::string word; in >> word;) out << word << ' ';
    return out.str();
  };
  EXPECT_TRUE(contains(flat(run({"calibrate", "--help"}).out), "--jobs N Profiles read at a time (default: one per core); a "
                                                               "whole number from 1 to 1024"));
  EXPECT_TRUE(contains(flat(run({"timeline", "--help"}).out), "(default 1200); a whole number from 16 to 16384"));
  EXPECT_TRUE(contains(flat(run({"diff", "--help"}).out), "--fail-above PCT Exit with 3"));
  EXPECT_TRUE(contains(flat(run({"query", "--help"}).out), "--limit N Keep at most this many groups (default: all); a whole "
                                                           "number, 0 or more"));
}

// On a terminal the help is wrapped to its width.
TEST(Help, WrapsToTheTerminal) {
  for (const unsigned short columns : {50, 120}) {
    SCOPED_TRACE(columns);
    const CommandRun help = run_on_terminal({"query", "--help"}, true, columns);
    ASSERT_EQ(help.status, 0) << help.err;
    std::size_t widest = 0;
    for (auto line : lines_of(help.out)) {
      if (line.ends_with('\r')) line.pop_back();
      widest = std::max(widest, line.size());
    }
    EXPECT_LE(widest, columns);
    EXPECT_GT(widest, columns - 20u);  // it uses the width it has
  }
}

// ---- Progress ----

// export and generate show how far their writing got on a terminal, as the
// loads do, and clear the line at the end; --quiet and a file keep stderr clean.
TEST(Progress, ExportAndGenerateShowTheirWriting) {
  const std::string now = "KORVEL_PROGRESS_AFTER_MS=0";
  const struct {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"export", kExample, "-o", path("trace.json")}, "writing the trace to " + path("trace.json") + ": "},
      {{"generate", "--tile-count", "4", "--supersteps", "20", "-o", path("generated.json")},
       "writing the profile to " + path("generated.json") + ": "},
      {{"query", kExample}, "loading examples/profile.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CommandRun shown = run_on_terminal(c.args, false, 80, now);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(contains(shown.err, "\r\x1b[K" + c.shown)) << shown.err;
    EXPECT_TRUE(shown.err.ends_with("\r\x1b[K")) << shown.err;
    std::vector<std::string> quiet = c.args;
    quiet.push_back("--quiet");
    const CommandRun silent = run_on_terminal(quiet, false, 80, now);
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.err, "");
  }
  // The file written is the same with progress as without.
  const CommandRun plain = run({"export", kExample});
  EXPECT_EQ(read_file(path("trace.json")), plain.out);
}

// ---- What a table says ----

TEST(Tables, ALimitSaysHowManyGroupsItHid) {
  const CommandRun all = run({"query", kExample, "--group-by", "tile", "--format", "csv"});
  const std::size_t groups = lines_of(all.out).size() - 1;
  ASSERT_EQ(groups, 16u);
  const CommandRun cut = run({"query", kExample, "--group-by", "tile", "--limit", "3"});
  EXPECT_TRUE(contains(cut.out, "\n... and 13 more groups not shown\n")) << cut.out;
  const CommandRun one_left = run({"query", kExample, "--group-by", "tile", "--limit", "15"});
  EXPECT_TRUE(contains(one_left.out, "\n... and 1 more group not shown\n")) << one_left.out;
  EXPECT_FALSE(contains(run({"query", kExample, "--group-by", "tile", "--limit", "16"}).out, "not shown"));
  EXPECT_FALSE(contains(run({"query", kExample, "--group-by", "tile", "--limit", "3", "--format", "json"}).out, "not shown"));

  const CommandRun diff = run({"diff", kExample, kAfter, "--group-by", "tile", "--limit", "4"});
  EXPECT_TRUE(contains(diff.out, "\n... and 12 more groups not shown\n")) << diff.out;
  const CommandRun diff_none = run({"diff", kExample, kAfter, "--group-by", "tile", "--limit", "0"});
  EXPECT_TRUE(contains(diff_none.out, "no group shown: the limit is 0 (16 groups in the two profiles)\n")) << diff_none.out;
  EXPECT_FALSE(contains(run({"diff", kExample, kAfter, "--limit", "4", "--format", "csv"}).out, "not shown"));
}

// Clocks and changes read the same in every table.
TEST(Tables, ClocksAndChangesPrintOneWay) {
  ASSERT_EQ(run({"calibrate", kExample, "--target", "t", "--build-id", "b", "-o", path("clock-a.json")}).status, 0);
  ASSERT_EQ(run({"calibrate", kAfter, "--target", "t", "--build-id", "c", "-o", path("clock-b.json")}).status, 0);
  const CommandRun stores = run({"calibration", "diff", path("clock-a.json"), path("clock-b.json")});
  ASSERT_EQ(stores.status, 0) << stores.err;
  EXPECT_TRUE(contains(stores.out, " at 1850 MHz (")) << stores.out;
  EXPECT_FALSE(contains(stores.out, "n/a")) << stores.out;
  const CommandRun profiles = run({"diff", kExample, kAfter});
  EXPECT_TRUE(contains(profiles.out, "1850 MHz")) << profiles.out;
  for (const CommandRun* result : {&stores, &profiles}) {
    for (const auto& line : lines_of(result->out)) {
      // A change is signed with one decimal, or unsigned when it rounds to zero.
      for (std::size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) {
        if (at < 4 || line[at - 2] != '.') continue;
        const std::size_t start = line.rfind(' ', at) + 1;
        const std::string change = line.substr(start, at - start);
        EXPECT_TRUE(change[0] == '+' || change[0] == '-' || change == "0.0") << line;
        EXPECT_NE(change, "+0.0");
        EXPECT_NE(change, "-0.0");
      }
    }
  }
}

}  // namespace
