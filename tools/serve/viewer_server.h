// The HTTP side of `korvel-profile serve`: the JSON API over one profile held
// in memory and the page's own files, behind a token and a Host/Origin check.
#ifndef KORVEL_TOOLS_SERVE_VIEWER_SERVER_H_
#define KORVEL_TOOLS_SERVE_VIEWER_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "window_index.h"

namespace httplib {
class Server;
}

namespace korvel_tool {

// The one copy of the profile the server answers from, and its index.
struct ViewerProfile {
  std::string name;  // shown on the page
  korvel_package::ProfileColumns columns;
  WindowIndex index;
  std::vector<korvel_package::TextId> kernels;  // the kernel texts samples use, ascending, "" left out
};

ViewerProfile make_viewer_profile(std::string name, korvel_package::ProfileColumns columns);

// What one API call answers: a status, a content type and the body.
struct ViewerResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The request's parameters as the HTTP library parsed them (names may repeat).
using ViewerParameters = std::multimap<std::string, std::string>;

// Answers GET `path` ("/api/window", "/api/query", "/api/sample",
// "/api/profile") with `parameters` ("token" is ignored here: the server
// checks it before). Every failure is a JSON {"error": "..."} with status
// 400 (bad parameter) or 404 (no such path or sample). `query_lock` keeps
// to one query at a time, each a pass over the whole profile.
ViewerResponse answer_api(const ViewerProfile& profile, std::string_view path, const ViewerParameters& parameters,
                          std::mutex& query_lock);

// A random token of 32 hex digits from the system's random source.
std::string make_token();

struct ViewerServerSettings {
  std::string host = "127.0.0.1";  // the address to listen on
  int port = 0;                     // 0: a free port
  std::string token;
};

// The server and what its handlers refer to. The profile must outlive it.
struct ViewerServer {
  const ViewerProfile* profile = nullptr;
  ViewerServerSettings settings;
  int bound_port = 0;
  std::mutex query_lock;
  std::unique_ptr<httplib::Server> http;

  ViewerServer();
  ~ViewerServer();
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;
};

// Sets up the routes and binds settings.host:settings.port; an error message,
// or empty when it listens (bound_port then holds the port).
std::string bind_viewer_server(ViewerServer& server, const ViewerProfile& profile, ViewerServerSettings settings);

// Serves until stop_viewer_server is called (from any thread); false when the
// server could not run.
bool run_viewer_server(ViewerServer& server);
void stop_viewer_server(ViewerServer& server);

// The address the command prints: http://HOST:PORT/?token=TOKEN.
std::string viewer_address(const ViewerServer& server);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_SERVE_VIEWER_SERVER_H_
