// korvel-profile serve: holds one profile in memory and answers a local page
// and scripts over HTTP (see docs/viewer-api.md).
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "command.h"
#include "help_text.h"
#include "korvel/package/profile_file.h"
#include "options.h"
#include "serve/viewer_server.h"

namespace korvel_tool {
namespace {

struct ServeOptions {
  std::string profile;
  std::string host = "127.0.0.1";
  std::string port = "0";
};

std::optional<Failure> run_serve(const CLI::App& command, const ServeOptions& options) {
  const auto port = parse_number(options.port, 65535);
  if (!port) return usage(fmt::format("--port: expected a port number from 0 to 65535, got \"{}\"", options.port));
  if (command.count("--host") > 0 && options.host != "127.0.0.1" && options.host != "localhost") {
    warn(fmt::format("listening on {}: anyone who can reach it and learns the token can read the profile", options.host));
  }

  std::shared_ptr<ViewerProfile> profile;
  {
    const Activity doing("reading " + options.profile);
    auto loaded = korvel_package::read_profile_columns(options.profile);
    if (!loaded.ok()) return Failure{kUsageOrInputError, std::move(loaded.error)};
    const Activity indexing("indexing the profile");
    profile = std::make_shared<ViewerProfile>(make_viewer_profile(options.profile, std::move(*loaded.value)));
  }

  // Ctrl-C and SIGTERM go to one waiting thread, which stops the server;
  // every thread started from here on inherits the blocked set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ViewerServerSettings settings;
  settings.host = options.host;
  settings.port = static_cast<int>(*port);
  settings.token = make_token();
  if (settings.token.empty()) return Failure{kUsageOrInputError, "cannot read random bytes for the token"};
  ViewerServer server;
  if (auto error = bind_viewer_server(server, *profile, settings); !error.empty()) {
    return Failure{kUsageOrInputError, error};
  }
  std::fputs((viewer_address(server) + "\n").c_str(), stdout);
  if (auto failure = flush_standard_output()) return failure;

  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    stop_viewer_server(server);
  });
  const bool served = run_viewer_server(server);
  if (!served) pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter
  waiter.join();
  if (!served) return Failure{kUsageOrInputError, "the server stopped with an error"};
  return std::nullopt;
}

}  // namespace

Subcommand add_serve_command(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* command = app.add_subcommand(
      "serve", "Serve a profile to a page in your browser and to scripts, on this machine only.");
  command->add_option("PROFILE", options->profile, "Profile file")->type_name("FILE")->required();
  command->add_option("--port", options->port, "Port to listen on; 0 (default) picks a free one")->type_name("N");
  command->add_option("--host", options->host, "Address to listen on (default 127.0.0.1)")->type_name("HOST");
  command->footer(
      "\nPrints the page's address, with a token that every request needs; opens nothing.\n"
      "Stop it with Ctrl-C. The JSON API is described in docs/viewer-api.md.\n");
  set_help(*command, {{{"korvel-profile serve examples/profile.json", "Serve the example; open the address it prints."},
                       {"korvel-profile serve big.packed --port 8080", "Serve a packed profile on a fixed port."}},
                      {{0, "stopped by Ctrl-C or SIGTERM"}, exit_usage()}});
  return {command, [command, options] { return run_serve(*command, *options); }};
}

}  // namespace korvel_tool
