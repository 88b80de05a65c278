// serve's command line, shared by the two programs that read it:
// korvel-profile lists serve and checks its options, then replaces itself with
// korvel-profile-serve, the program beside it that holds the HTTP server.
// Only that one loads the HTTP library (and with it TLS and compression), so
// no other subcommand pays for loading them at every start.
#ifndef KORVEL_TOOLS_SERVE_COMMAND_H_
#define KORVEL_TOOLS_SERVE_COMMAND_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace korvel_tool {

struct ServeOptions {
  std::string profile;
  std::string host = "127.0.0.1";
  std::string port_text = "0";
  int port = 0;             // port_text once checked
  bool host_given = false;  // --host was on the command line
};

// What serve does once its options are read and checked.
using ServeRunner = std::function<std::optional<Failure>(const ServeOptions& options)>;

// Declares serve, its options and its help on `app`; once parsed, checks
// --port (a usage failure names it) and then calls `run`.
Subcommand add_serve_command(CLI::App& app, ServeRunner run);

// korvel-profile's serve: replaces this process with the server program,
// korvel-profile-serve in the directory of the running program (its
// /proc/self/exe, never a PATH lookup or a shell), given `command_line` (the
// arguments after the program's name, as parsed) unchanged. The process id,
// open files and environment carry over, so a signal sent to korvel-profile
// reaches the server. Returns only on failure: exit 2, naming the path tried.
Failure run_server_program(const std::vector<std::string>& command_line);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_SERVE_COMMAND_H_
