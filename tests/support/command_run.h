// Running korvel-profile from a test: arguments in, exit status and both
// output streams out.
#ifndef KORVEL_TESTS_SUPPORT_COMMAND_RUN_H_
#define KORVEL_TESTS_SUPPORT_COMMAND_RUN_H_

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

inline std::string shell_quoted(const std::string& arg) {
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

// A scratch folder of this test process; ctest runs the cases of one file side by side.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
  static const std::filesystem::path dir = [&] {
    std::filesystem::path d = std::filesystem::path(testing::TempDir()) / (prefix + "." + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Runs the command in the source tree, so that example paths stay relative.
inline CommandRun run_command(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                              const std::string& stdin_text = {}) {
  std::string command = "cd " + shell_quoted(KORVEL_SOURCE_DIR) + " && " + shell_quoted(KORVEL_PROFILE_COMMAND);
  for (const auto& arg : args) command += ' ' + shell_quoted(arg);
  const auto in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  write_file(in, stdin_text);
  command += " <" + shell_quoted(in.string()) + " >" + shell_quoted(out.string()) + " 2>" + shell_quoted(err.string());
  const int raw = std::system(command.c_str());
  CommandRun result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_COMMAND_RUN_H_
