// korvel-profile-serve: the program `korvel-profile serve` becomes. It reads
// the same command line with serve alone, and runs the server in process.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "korvel/package/profile_file.h"
#include "options.h"
#include "serve_command.h"
#include "viewer_server.h"

namespace korvel_tool {
namespace {

std::optional<Failure> run_serve(const ServeOptions& options) {
  if (options.host_given && options.host != "127.0.0.1" && options.host != "localhost") {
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
  settings.port = options.port;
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

std::vector<Subcommand> add_subcommands(CLI::App& app, const std::vector<std::string>&) {
  return {add_serve_command(app, run_serve)};
}

}  // namespace korvel_tool
