// The viewer's server on a free loopback port: the token, Host and Origin
// checks, errors for bad parameters and paths, oversized and many requests,
// and that it keeps answering after each of them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/synthetic_profile.h"
#include "serve/viewer_server.h"

namespace {

// One synthetic profile is built for the whole suite; each test gets a new server with a new
// token, run on its own thread and stopped in TearDown.
class ViewerServerTest : public ::testing::Test {
 protected:
  // 8 tiles and 20 supersteps; the profile is kept on the heap so it outlives every test and is
  // deleted once in TearDownTestSuite.
  static void SetUpTestSuite() {
    korvel_package::SyntheticProfileOptions options;
    options.tile_count = 8;
    options.superstep_count = 20;
    profile_ = new korvel_tool::ViewerProfile(
        korvel_tool::make_viewer_profile("test", korvel_package::to_columns(korvel_package::generate_profile(options))));
  }
  static void TearDownTestSuite() {
    delete profile_;
    profile_ = nullptr;
  }

  void SetUp() override {
    korvel_tool::ViewerServerSettings settings;
    settings.token = korvel_tool::make_token();
    // 32 characters, the same length the command's address line carries.
    ASSERT_EQ(settings.token.size(), 32U);
    // An empty string from bind_viewer_server means success; binding happens before the thread
    // starts, so bound_port is known to every request a test makes.
    ASSERT_EQ(korvel_tool::bind_viewer_server(server_, *profile_, settings), "");
    thread_ = std::thread([this] { korvel_tool::run_viewer_server(server_); });
    // Bound already: connections wait in the queue until the server accepts them.
  }
  // The thread runs run_viewer_server, so the server is stopped first and the thread joined after.
  void TearDown() override {
    korvel_tool::stop_viewer_server(server_);
    thread_.join();
  }

  std::string with_token(const std::string& path) const {
    // Same rule as the command test: "&token=" when the target already has a query, otherwise
    // "?token=".
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + server_.settings.token;
  }

  // Short connection and read timeouts make a server that stopped answering fail the test rather
  // than hang it; an empty Result means no answer came.
  httplib::Result get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server_.bound_port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(target, headers);
  }

  // The server still gives a good answer.
  void expect_still_answers() {
    // A request with the token for /api/profile serves as the known-good request.
    const auto result = get(with_token("/api/profile"));
    ASSERT_TRUE(result) << "no answer after the previous requests";
    EXPECT_EQ(result->status, 200);
  }

  // Sends raw bytes on a new connection and returns what comes back until the
  // server closes it (or 10 s pass).
  std::string raw_exchange(const std::string& bytes) const {
    // A raw socket sends the bytes exactly as written, including oversized or non-HTTP ones.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server_.bound_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return "(connect failed)";
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a closed connection an error return from send instead of a SIGPIPE that
      // would end the test process.
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may stop reading early and answer
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // At most 1000 reads of 4096 bytes; reading ends when the server closes the connection, on an
    // error, or after 10 s of silence.
    for (int rounds = 0; rounds < 1000; ++rounds) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.bound_port); }

  static korvel_tool::ViewerProfile* profile_;
  korvel_tool::ViewerServer server_;
  std::thread thread_;
};

korvel_tool::ViewerProfile* ViewerServerTest::profile_ = nullptr;

// Refusals cover a missing, wrong, short or misnamed token, a wrong token listed before the right
// one, a foreign Host name or port, and a foreign or look-alike Origin; the look-alike case shows
// the Origin must match whole, not by prefix.
TEST_F(ViewerServerTest, AnswersOnlyWithItsTokenAndItsOwnAddress) {
  struct Case {
    std::string name;
    std::string target;
    httplib::Headers headers;
    int status;
  };
  const std::string token = server_.settings.token;
  std::string wrong = token;
  // Flipping only the first character between 'a' and 'b' keeps the token 32 hex digits long while
  // making it wrong, for example "a3…" becomes "b3…".
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::string port = std::to_string(server_.bound_port);
  const std::vector<Case> cases = {
      {"no token", "/api/profile", {}, 403},
      {"no token for the page", "/", {}, 403},
      {"wrong token", "/api/profile?token=" + wrong, {}, 403},
      {"a wrong token beside the right one", "/api/profile?token=" + wrong + "&token=" + token, {}, 403},
      {"short token", "/api/profile?token=" + token.substr(0, 31), {}, 403},
      {"token as another parameter", "/api/profile?tok=" + token, {}, 403},
      {"another site's name for this address", with_token("/api/profile"), {{"Host", "attacker.example:" + port}}, 403},
      {"another port", with_token("/api/profile"), {{"Host", "127.0.0.1:1"}}, 403},
      {"another site's page", with_token("/api/profile"), {{"Origin", "http://attacker.example"}}, 403},
      {"a look-alike origin", with_token("/api/profile"), {{"Origin", "http://127.0.0.1:" + port + ".attacker.example"}}, 403},
      {"the page's own origin", with_token("/api/profile"), {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"localhost", with_token("/api/profile"), {{"Host", "localhost:" + port}}, 200},
      {"the token", with_token("/api/profile"), {}, 200},
      {"the page", with_token("/"), {}, 200},
  };
  for (const Case& c : cases) {
    const auto result = get(c.target, c.headers);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
    // Every answer, refusals included, carries Cache-Control: no-store.
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store") << c.name;
    if (c.status == 403) {
      // A refusal's body must not contain profile data, checked by the absence of a "samples" key.
      EXPECT_EQ(result->body.find("\"samples\""), std::string::npos) << c.name;
    }
  }
}

TEST_F(ViewerServerTest, ServesItsPageWithTheTokenAndAStrictPolicy) {
  const auto page = get(with_token("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page must embed this server's token in its script URL and leave no {{TOKEN}} placeholder
  // behind.
  EXPECT_NE(page->body.find("/viewer.js?token=" + server_.settings.token), std::string::npos);
  EXPECT_EQ(page->body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(page->body.find("https://"), std::string::npos) << "the page loads nothing from elsewhere";
  // The policy must start from default-src 'none' and carry no 'unsafe' keywords.
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // Each asset is copied into a std::string from the literals in the list.
  for (const std::string asset : {"/viewer.js", "/viewer.css"}) {
    const auto result = get(with_token(asset));
    ASSERT_TRUE(result) << asset;
    EXPECT_EQ(result->status, 200) << asset;
    EXPECT_FALSE(result->body.empty()) << asset;
  }
}

TEST_F(ViewerServerTest, RefusesBadParametersAndPathsWithAMessage) {
  struct Case {
    std::string target;
    int status;
    std::string message;  // part of the error text
  };
  // 5000 nines are far too long for any 64-bit number, as are the 23 digits below; 4294967296 is
  // 2^32, one above the largest 32-bit value, so a tile number must fit 32 bits.
  const std::string huge(5000, '9');
  const std::vector<Case> cases = {
      {"/api/window", 400, "from: missing"},
      {"/api/window?from=10", 400, "to: missing"},
      {"/api/window?from=10&to=10", 400, "to: must be above from"},
      {"/api/window?from=-1&to=10", 400, "from: expected a whole number"},
      {"/api/window?from=1e3&to=10000", 400, "from: expected a whole number"},
      {"/api/window?from=0&to=" + huge, 400, "to: expected a whole number"},
      {"/api/window?from=0&to=99999999999999999999999", 400, "to: expected a whole number"},
      {"/api/window?from=0&to=10&limit=100000000", 400, "limit: expected a whole number from 0 to 200000"},
      {"/api/window?from=0&to=10&bins=0", 400, "bins: must be at least 1"},
      {"/api/window?from=0&to=10&kind=work", 400, "kind: expected exchange"},
      {"/api/window?from=0&to=10&tiles=x", 400, "tiles:"},
      {"/api/window?from=0&to=10&colour=red", 400, "unknown parameter \\\"colour\\\""},
      {"/api/window?from=0&to=10&to=20", 400, "given twice"},
      {"/api/sample?tile=0", 400, "offset: missing"},
      {"/api/sample?tile=0&offset=1", 404, "no sample of tile 0 starts at offset 1"},
      {"/api/sample?tile=4294967296&offset=0", 400, "tile: expected a whole number"},
      {"/api/query?kind=work", 400, "query: kind:"},
      {"/api/query?limit=1.5", 400, "limit: expected a whole number"},
      {"/api/query?tiles=1,,2", 400, "tiles: expected a whole number"},
      {"/api/query?tiles=1,", 400, "tiles: a list ends with a comma"},
      {"/api/query?at_offset=" + huge.substr(0, 25), 400, "at_offset"},
      {"/api/query?sample_limit=1000000", 400, "sample_limit: at most"},
      {"/api/query?from_offset=10&to_offset=5", 400, "from_offset 10 is after to_offset 5"},
      {"/api/query?group_by=tile&group_by=kind", 400, "given twice"},
      {"/api/query?metadata_key=\"%7D,%22kind%22:%22x", 200, ""},  // a text stays a text
      {"/api/nothing", 404, "no such page"},
      {"/etc/passwd", 404, "no such page"},
      {"/../../etc/passwd", 404, ""},
      {"/viewer.js/../../../etc/passwd", 404, ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, ""},
      {"/index.html", 404, "no such page"},
      {"/api/../viewer.js", 404, ""},  // paths are names, never resolved
  };
  for (const Case& c : cases) {
    const auto result = get(with_token(c.target));
    ASSERT_TRUE(result) << c.target.substr(0, 80);
    EXPECT_EQ(result->status, c.status) << c.target.substr(0, 80) << ": " << result->body;
    // No case may return anything that looks like a line of the system's password file.
    EXPECT_EQ(result->body.find("root:"), std::string::npos) << c.target;
    // Failures must be JSON with an "error" key; an empty message is always found by find, so
    // those cases check only the status and shape.
    if (c.status != 200) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << c.target.substr(0, 80);
      EXPECT_NE(result->body.find("\"error\""), std::string::npos) << c.target.substr(0, 80);
      EXPECT_NE(result->body.find(c.message), std::string::npos) << c.target.substr(0, 80) << ": " << result->body;
    }
  }
  // After every refusal, a normal request must still succeed.
  expect_still_answers();
}

TEST_F(ViewerServerTest, RefusesOversizedRequestsAndKeepsAnswering) {
  // Only the request line and Host header, without the blank line that ends the headers, so each
  // case appends its own ending.
  const std::string request_line = "GET " + with_token("/api/profile") + " HTTP/1.1\r\nHost: " + host() + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a 1 MB header", request_line + "X-Filler: " + std::string(1 << 20, 'x') + "\r\n\r\n"},
      {"ten thousand headers", [&] {
         std::string many = request_line;
         for (int i = 0; i < 10000; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
         return many + "\r\n";
       }()},
      {"a 1 MB address", "GET /api/window?from=0&to=1&x=" + std::string(1 << 20, 'x') + " HTTP/1.1\r\nHost: " + host() +
                             "\r\n\r\n"},
      {"a 1 MB body", "POST " + with_token("/api/profile") + " HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x')},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Each case uses its own connection, so one case's state cannot leak into the next.
    const std::string answer = raw_exchange(c.bytes);
    // Either an error status, or the connection closed without one: never a 200.
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << answer.substr(0, 200);
    // An empty answer means the server closed the connection without replying, which is allowed.
    if (!answer.empty()) {
      EXPECT_NE(answer.find("HTTP/1.1 4"), std::string::npos) << c.name << ": " << answer.substr(0, 200);
    }
    // Checked after every case, not only at the end, so a failure points at the request that broke
    // the server.
    expect_still_answers();
  }
}

// Even-numbered connections ask for /api/profile without the token and must get 403; odd ones ask
// for a window with it and must get 200 with "truncated":false, so 100 of each.
TEST_F(ViewerServerTest, TwoHundredConnectionsAtOnceEachGetTheirAnswer) {
  constexpr int kConnections = 200;
  // All open at once, each asking as soon as it is connected (a client that
  // connects and stays silent is dropped after the read timeout): half
  // without the token.
  std::vector<int> sockets;
  // Connecting and sending in the same loop means all 200 requests are sent before any answer is
  // read.
  for (int i = 0; i < kConnections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server_.bound_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "connection " << i;
    sockets.push_back(fd);
    const std::string target = i % 2 == 0 ? "/api/profile" : with_token("/api/window?from=0&to=1000");
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  int forbidden = 0;
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = sockets[static_cast<std::size_t>(i)];
    std::string answer;
    char buffer[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {
      pollfd ready{fd, POLLIN, 0};
      // Up to 30 s per wait, since 200 answers are queued before the first is read.
      if (poll(&ready, 1, 30000) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // rfind with position 0 is a starts-with test on the status line.
    if (answer.rfind("HTTP/1.1 403", 0) != 0 && answer.rfind("HTTP/1.1 200", 0) != 0) {
      ADD_FAILURE() << "connection " << i << ": " << answer.substr(0, 300);
    }
    if (i % 2 == 0) {
      // The bool adds 0 or 1.
      forbidden += answer.rfind("HTTP/1.1 403", 0) == 0;
    } else {
      answered += answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\"truncated\":false") != std::string::npos;
    }
  }
  EXPECT_EQ(forbidden, kConnections / 2);
  EXPECT_EQ(answered, kConnections / 2);
  // The server must still answer after all 200 connections are closed.
  expect_still_answers();
}

}  // namespace
