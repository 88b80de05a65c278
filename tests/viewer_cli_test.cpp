// `korvel-profile serve` as a user runs it: one line with the address, the
// same query JSON as `korvel-profile query`, and a clean stop on Ctrl-C or
// SIGTERM. Each test starts the command on a free loopback port and stops it.
// g++ 12 with sanitizers takes std::regex's internal std::function for an
// uninitialised read: a false warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/command_runner.h"

namespace {

// What start_serve learned about one running command; port stays 0 unless the printed line matched
// the address pattern, which is what tests check before sending requests, and pid stays -1 if the
// pipe could not be made.
struct Served {
  pid_t pid = -1;
  std::string line;  // what it printed on stdout
  int port = 0;
  // The 32 lowercase hex digits captured from the address line; get appends them to every request.
  std::string token;
  // The child's stderr goes to this file, so a test can show it on failure or require it to be
  // empty after a clean stop.
  std::string stderr_path;
};

// Starts `korvel-profile serve ARGS` in the source tree and waits (at most a
// minute) for its address line.
Served start_serve(const std::vector<std::string>& args) {
  Served served;
  // The process id and a rand value keep the names apart, both between test processes and between
  // two starts in one test, as when a JSON and a packed profile are served side by side.
  served.stderr_path = (korvel_test::scratch_dir("viewer_cli") / ("stderr." + std::to_string(getpid()) + "." +
                                                                 std::to_string(std::rand()))).string();
  // The pipe carries the child's stdout to the parent, which reads only up to the first newline.
  int out[2];
  if (pipe(out) != 0) return served;
  const pid_t pid = fork();
  // In the child, stdout goes to the pipe and stderr to the file; chdir to the source tree lets
  // relative paths such as examples/profile.json resolve, and exit status 127 after a failed chdir
  // or execv leaves the parent an empty line and port 0.
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int err = open(served.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    close(out[0]);
    if (chdir(KORVEL_SOURCE_DIR) != 0) _exit(127);
    std::vector<std::string> all = {"korvel-profile", "serve"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // data() gives the non-const char* that execv wants, pointing into strings in all, which stay
    // alive until execv replaces the process.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(KORVEL_PROFILE_COMMAND, argv.data());
    _exit(127);
  }
  // The parent closes its copy of the write end so that read returns 0 once the child closes
  // stdout or exits, instead of waiting forever.
  close(out[1]);
  served.pid = pid;
  char c = 0;
  // waited counts only 100 ms polls that found nothing, so 600 of them make the one-minute limit
  // and time spent reading characters is not counted.
  for (int waited = 0; waited < 600;) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) {
      ++waited;
      continue;
    }
    // Stops at a newline, end of file or a failed read; the newline is not kept, so the whole line
    // must match the pattern below.
    if (read(out[0], &c, 1) != 1 || c == '\n') break;
    served.line += c;
  }
  close(out[0]);
  std::smatch match;
  static const std::regex address(R"(http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32}))");
  if (std::regex_match(served.line, match, address)) {
    served.port = std::stoi(match[1]);
    served.token = match[2];
  }
  return served;
}

// Sends `signal_number` and waits at most 20 s; the exit status, or -1.
int stop_serve(const Served& served, int signal_number = SIGTERM) {
  // No process was started, so there is nothing to signal or reap.
  if (served.pid <= 0) return -1;
  kill(served.pid, signal_number);
  // 200 rounds of 100 ms make the 20 s limit; with WNOHANG, waitpid returns 0 while the child
  // still runs.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    // A child ended by the signal itself rather than by exiting reports -1, so an expected 0
    // requires the command to catch the signal and exit normally.
    if (waitpid(served.pid, &status, WNOHANG) == served.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // After 20 s the child is killed outright and reaped so it does not outlive the test.
  kill(served.pid, SIGKILL);
  waitpid(served.pid, nullptr, 0);
  return -1;
}

// Adds the token as one more query parameter; the 60 s read timeout leaves room for slow queries
// under sanitizers.
httplib::Result get(const Served& served, const std::string& path) {
  httplib::Client client("127.0.0.1", served.port);
  client.set_read_timeout(60);
  // For "/api/query?" the '?' is already there, so the target becomes "/api/query?&token=…", which
  // is how the empty-parameters case is sent.
  return client.Get(path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + served.token);
}

// Each URL query must give byte for byte the JSON that `korvel-profile query --format json` prints
// for the matching options.
TEST(ViewerCommand, QueryAnswersAreTheCommandsJson) {
  const Served served = start_serve({"examples/profile.json"});
  ASSERT_NE(served.port, 0) << "printed: " << served.line << "\n" << korvel_test::read_file(served.stderr_path);
  struct Case {
    std::string parameters;
    std::vector<std::string> options;
  };
  // Each case pairs URL parameters with command options: tiles=1,3 is a comma list where the
  // command repeats --tile, block%3D0 is the URL-encoded "block=0", and kernel= with nothing after
  // it matches --kernel "".
  const std::vector<Case> cases = {
      {"", {}},
      {"group_by=kind&limit=1&sample_limit=1", {"--group-by", "kind", "--limit", "1", "--samples", "1"}},
      {"kind=compute&group_by=tile&sort_by=work_cycles&limit=8&sample_limit=5",
       {"--kind", "compute", "--group-by", "tile", "--sort-by", "work_cycles", "--limit", "8", "--samples", "5"}},
      {"tiles=1,3&phases=2&metadata=block%3D0&metadata=kernelClass",
       {"--tile", "1", "--tile", "3", "--phase", "2", "--metadata", "block=0", "--metadata", "kernelClass"}},
      {"group_by=metadata&metadata_key=block&at_offset=800000&sample_limit=4",
       {"--group-by", "metadata", "--metadata-key", "block", "--at-offset", "800000", "--samples", "4"}},
      {"operation_contains=conv&kernel=conv-3x3&group_by=operation&sort_by=name",
       {"--operation-contains", "conv", "--kernel", "conv-3x3", "--group-by", "operation", "--sort-by", "name"}},
      {"kernel=&kind=synchronization&group_by=phase&limit=0", {"--kernel", "", "--kind", "synchronization",
                                                               "--group-by", "phase", "--limit", "0"}},
      {"from_offset=100000&to_offset=120000&group_by=kind&sample_limit=3",
       {"--from-offset", "100000", "--to-offset", "120000", "--group-by", "kind", "--samples", "3"}},
      {"to_offset=5000&group_by=tile", {"--to-offset", "5000", "--group-by", "tile"}},
  };
  const auto scratch = korvel_test::scratch_dir("viewer_cli");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", "examples/profile.json", "--format", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The expected output is made fresh for each case by running the query command from the
    // scratch directory.
    const korvel_test::CommandRun expected = korvel_test::run_command(scratch, args);
    ASSERT_EQ(expected.status, 0) << expected.err;
    const auto result = get(served, "/api/query?" + c.parameters);
    ASSERT_TRUE(result) << c.parameters;
    EXPECT_EQ(result->status, 200) << c.parameters;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << c.parameters;
    EXPECT_EQ(result->body, expected.out) << c.parameters;
  }
  // The default signal is SIGTERM, and a clean stop exits with 0.
  EXPECT_EQ(stop_serve(served), 0);
}

// A profile packed from the JSON must serve the same bodies as the JSON itself; both servers run
// at the same time.
TEST(ViewerCommand, ServesAPackedProfileAsItsJson) {
  const auto scratch = korvel_test::scratch_dir("viewer_cli");
  const std::string packed = (scratch / "profile.packed").string();
  const korvel_test::CommandRun pack = korvel_test::run_command(scratch, {"pack", "examples/profile.json", "-o", packed});
  ASSERT_EQ(pack.status, 0) << pack.err;
  const Served from_json = start_serve({"examples/profile.json"});
  const Served from_packed = start_serve({packed});
  ASSERT_NE(from_json.port, 0) << from_json.line;
  ASSERT_NE(from_packed.port, 0) << from_packed.line << korvel_test::read_file(from_packed.stderr_path);
  // Each path is copied into a std::string from the string literals in the list.
  for (const std::string path : {"/api/window?from=0&to=2000000", "/api/window?from=0&to=2000000&limit=100&bins=50",
                                 "/api/sample?tile=12&offset=111315", "/api/query?group_by=tile&sample_limit=3"}) {
    const auto a = get(from_json, path);
    const auto b = get(from_packed, path);
    // Both results must exist before either is dereferenced below.
    ASSERT_TRUE(a && b) << path;
    EXPECT_EQ(a->status, 200) << path;
    EXPECT_EQ(a->body, b->body) << path;
  }
  EXPECT_EQ(stop_serve(from_json), 0);
  EXPECT_EQ(stop_serve(from_packed), 0);
}

// Each signal gets a fresh server, since the first one is gone after it stops.
TEST(ViewerCommand, PrintsOneLineAndStopsCleanlyOnASignal) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const Served served = start_serve({"examples/profile.json", "--port", "0"});
    ASSERT_NE(served.port, 0) << "printed: " << served.line << "\n" << korvel_test::read_file(served.stderr_path);
    const auto result = get(served, "/api/window?from=0&to=1000");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(stop_serve(served, signal_number), 0) << "signal " << signal_number;
    // A clean stop writes nothing to stderr, neither a warning nor an error.
    EXPECT_EQ(korvel_test::read_file(served.stderr_path), "") << "signal " << signal_number;
  }
}

// Commands that must exit by themselves go through run_command rather than start_serve: each must
// exit with status 2, print nothing on stdout and name the problem on stderr; 65536 is one above
// the largest TCP port.
TEST(ViewerCommand, RefusesWhatItCannotServe) {
  const auto scratch = korvel_test::scratch_dir("viewer_cli");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"serve", "no-such-profile.json"}, "no-such-profile.json"},
      {{"serve", "examples/profile.json", "--port", "65536"}, "--port: expected a port number"},
      {{"serve", "examples/profile.json", "--port", "-1"}, "--port"},
      {{"serve", "examples/compute-by-tile.json"}, "examples/compute-by-tile.json"},
  };
  for (const Case& c : cases) {
    const korvel_test::CommandRun run = korvel_test::run_command(scratch, c.args);
    EXPECT_EQ(run.status, 2) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
    // The message is matched as a substring, so the -1 case only needs the option name to appear.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(ViewerCommand, WarnsWhenListeningElsewhereThanLoopbackByName) {
  // 127.0.0.2 is still this machine, but not the default address.
  const Served served = start_serve({"examples/profile.json", "--host", "127.0.0.2"});
  EXPECT_NE(served.line.find("http://127.0.0.2:"), std::string::npos) << served.line;
  EXPECT_EQ(stop_serve(served), 0);
  // stderr is read after the stop so the file holds everything the command wrote.
  EXPECT_NE(korvel_test::read_file(served.stderr_path).find("korvel-profile: warning: listening on 127.0.0.2"),
            std::string::npos);
}

}  // namespace
