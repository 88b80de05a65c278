// Runs the korvel-profile command built beside the tests, from the source
// tree so that example paths stay relative, and collects what it printed.
#ifndef KORVEL_TESTS_SUPPORT_COMMAND_RUNNER_H_
#define KORVEL_TESTS_SUPPORT_COMMAND_RUNNER_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel_test {

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// `arg` quoted for sh.
inline std::string shell_quote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Compares with tests/golden/NAME; KORVEL_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path path = std::filesystem::path(KORVEL_SOURCE_DIR) / "tests/golden" / name;
  if (std::getenv("KORVEL_UPDATE_GOLDEN") != nullptr) {
    write_file(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with KORVEL_UPDATE_GOLDEN=1 to create it";
  EXPECT_EQ(actual, read_file(path)) << "golden output " << name << " differs";
}

// A scratch folder of this test process; ctest runs the cases of one file side by side.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
  static const std::filesystem::path dir = [&] {
    std::filesystem::path d = std::filesystem::path(testing::TempDir()) / (prefix + "." + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The shell command line that runs korvel-profile with `args` in `folder`
// (the source tree unless given).
inline std::string command_line(const std::vector<std::string>& args,
                                const std::filesystem::path& folder = KORVEL_SOURCE_DIR) {
  std::string command = "cd " + shell_quote(folder.string()) + " && " + shell_quote(KORVEL_PROFILE_COMMAND);
  for (const auto& arg : args) command += ' ' + shell_quote(arg);
  return command;
}

// Runs the command in `folder` with `stdin_text` on standard input; `scratch`
// holds the files that catch its output.
inline CommandRun run_command(const std::filesystem::path& scratch, const std::vector<std::string>& args,
                              const std::string& stdin_text = {},
                              const std::filesystem::path& folder = KORVEL_SOURCE_DIR) {
  const std::filesystem::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  write_file(in, stdin_text);
  const std::string command = command_line(args, folder) + " <" + shell_quote(in.string()) + " >" +
                              shell_quote(out.string()) + " 2>" + shell_quote(err.string());
  const int raw = std::system(command.c_str());
  CommandRun result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// Whether `text` holds `part`.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `text` split at line ends, without them.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_COMMAND_RUNNER_H_
