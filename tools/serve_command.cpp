// korvel-profile serve: holds one profile in memory and answers a local page
// and scripts over HTTP (see docs/viewer-api.md). The options and help are
// here; the server itself is in serve/.
#include "serve_command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "help_text.h"
#include "options.h"
#include "output/terminal_text.h"

#ifndef KORVEL_SERVER_PROGRAM
#error "KORVEL_SERVER_PROGRAM names the server program's file (tools/CMakeLists.txt)"
#endif

namespace korvel_tool {

// The options sit in a shared_ptr that the returned callback captures, so the values CLI11 parses
// into them outlive this function and are still there when the callback runs after parsing.
Subcommand add_serve_command(CLI::App& app, ServeRunner run) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command = app.add_subcommand(
      "serve", "Serve a profile to a page in your browser and to scripts, on this machine only.");
  command->add_option("PROFILE", options->profile, "Profile file")->type_name("FILE")->required();
  command->add_option("--port", options->port_text, "Port to listen on; 0 (default) picks a free one")->type_name("N");
  command->add_option("--host", options->host, "Address to listen on (default 127.0.0.1)")->type_name("HOST");
  command->footer(
      "\nPrints the page's address, with a token that every request needs; opens nothing.\n"
      "Stop it with Ctrl-C. The JSON API is described in docs/viewer-api.md.\n");
  set_help(*command, {{{"korvel-profile serve examples/profile.json", "Serve the example; open the address it prints."},
                       {"korvel-profile serve big.packed --port 8080", "Serve a packed profile on a fixed port."}},
                      {{0, "stopped by Ctrl-C or SIGTERM"}, exit_usage()}});
  return {command, [command, options, run = std::move(run)]() -> std::optional<Failure> {
            // --port is parsed as text with this command's own check, so a bad value such as
            // --port 70000 or --port abc ends in a usage failure that quotes the text given.
            const auto port = parse_number(options->port_text, 65535);
            if (!port) {
              return usage(
                  fmt::format("--port: expected a port number from 0 to 65535, got \"{}\"", options->port_text));
            }
            options->port = static_cast<int>(*port);
            options->host_given = command->count("--host") > 0;
            return run(*options);
          }};
}

namespace {

// korvel-profile-serve beside the running program; empty with `error` set
// when the running program's path cannot be read.
std::string server_program_path(std::string& error) {
  std::error_code failed;
  // /proc/self/exe resolves to the running binary itself, whether it was started through PATH, a
  // relative path or a link, so the server is looked up beside the real file.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) {
    error = fmt::format("cannot find the server program: /proc/self/exe: {}", failed.message());
    return {};
  }
  // For example, a running program at /opt/k/bin/korvel-profile gives /opt/k/bin/ followed by the
  // KORVEL_SERVER_PROGRAM name.
  return (self.parent_path() / KORVEL_SERVER_PROGRAM).string();
}

}  // namespace

Failure run_server_program(const std::vector<std::string>& command_line) {
  std::string error;
  std::string path = server_program_path(error);
  // An empty path means /proc/self/exe could not be read, and server_program_path has put the
  // reason in error.
  if (path.empty()) return Failure{kUsageOrInputError, std::move(error)};
  std::vector<char*> argv;
  argv.push_back(path.data());
  // execv takes char* const[] but does not write through it, so the const_cast only satisfies the
  // signature; the pointers borrow from command_line, which outlives the call.
  for (const std::string& arg : command_line) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv needs a null pointer to mark the end of argv.
  argv.push_back(nullptr);
  // Whatever is buffered would be lost with this process image.
  std::fflush(nullptr);
  execv(path.c_str(), argv.data());
  // errno is saved right away because the formatting below may change it.
  const int failure = errno;
  std::string message = fmt::format("cannot start the server {}: {}", printable(path), std::strerror(failure));
  // ENOENT most likely means the server program was never installed, so a hint is added for that
  // case.
  if (failure == ENOENT) message += fmt::format("\nserve needs {} installed beside korvel-profile", KORVEL_SERVER_PROGRAM);
  return Failure{kUsageOrInputError, std::move(message)};
}

}  // namespace korvel_tool
