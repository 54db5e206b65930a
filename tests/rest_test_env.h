// Test environment for the management API: a configuration loaded from a
// file in a fresh directory, a manual clock, and a real server on
// 127.0.0.1 with a free port. Raw-socket helpers show the exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "management/http_server.h"
#include "metrics/metrics_registry.h"
#include "management/rest_status.h"
#include "daemon_client.h"
#include "test_support.h"

namespace resttest {

// Two target sets (A with target t1, B empty) and two ESMEs ("e1" and "e 2").
inline const char* kBaseConfig = R"({
  "base": {"auth.client_id": "", "auth.client_secret": ""},
  "targetsets": [
    {"id": "A", "name": "Set A", "submits_enabled": true, "targets": [
      {"name": "t1", "host": "127.0.0.1", "port": 2775, "bindqty": 1, "systemid": "sys",
       "password": "pw", "systemtype": "", "weight": 1, "admindown": false}]},
    {"id": "B", "name": "Set B", "submits_enabled": false, "targets": []}
  ],
  "esme": [
    {"systemid": "e1", "sharedtargetsetid": "A", "password": "secret1", "inboundmo": ["111"]},
    {"systemid": "e 2", "sharedtargetsetid": "B"}
  ]
})";

// Outcome of one raw exchange; each field stays empty or zero when the bytes do not hold it, so
// status 0 means no usable status line arrived.
struct Reply {
  bool any = false;  // the server sent something before closing
  std::string raw;
  int status = 0;
  std::string reason;
  std::string head;  // status line and headers
  std::string body;
};

// Example: "HTTP/1.1 404 Not Found\r\n..." gives status 404, taken from the three characters at
// offset 9, and reason "Not Found", taken from offset 13. Without a blank line, head and body stay
// empty.
inline Reply parseReply(std::string raw) {
  Reply reply;
  // This is taken before raw is moved from.
  reply.any = !raw.empty();
  reply.raw = std::move(raw);
  size_t lineEnd = reply.raw.find("\r\n");
  std::string line = reply.raw.substr(0, lineEnd);
  // An rfind at 0 is a prefix test. Twelve characters is the shortest line that holds the
  // three-digit code.
  if (line.rfind("HTTP/1.1 ", 0) == 0 && line.size() >= 12) {
    reply.status = std::stoi(line.substr(9, 3));
    reply.reason = line.size() > 13 ? line.substr(13) : "";
  }
  size_t blank = reply.raw.find("\r\n\r\n");
  if (blank != std::string::npos) {
    reply.head = reply.raw.substr(0, blank);
    reply.body = reply.raw.substr(blank + 4);
  }
  return reply;
}

// Reads until the server closes, within a deadline.
inline std::string readAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll keeps the loop checking the deadline, so a server that never closes yields
    // whatever it sent by then.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed, and an error ends the read as well.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Sends one request and returns what came back.
inline Reply exchange(int port, const std::string& request) {
  int fd = testsupport::connectLoopback(port);
  EXPECT_NE(fd, -1);
  // A failed connection gives an empty Reply: status 0 and any false.
  if (fd == -1) return {};
  EXPECT_TRUE(testsupport::sendBytes(fd, request));
  std::string raw = readAll(fd);
  close(fd);
  return parseReply(std::move(raw));
}

// The default token is the one Env registers with setClient. An empty token or content type drops
// that header, but Content-Length is always sent, as 0 when there is no body.
inline std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& contentType = "application/json",
                           const std::string& token = "wvq") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

class Env {
 public:
  // The file is written before performLoad runs. Members are built in declaration order, so dir
  // and cwd are already set up by the time this body runs.
  explicit Env(const std::string& configText = kBaseConfig, HttpServerOptions options = localOptions()) {
    testsupport::writeFile(dir.file("tandrel.conf"), configText);
    bool missing = false;
    EXPECT_TRUE(config.performLoad(missing));
    tokens.setClient("", "", "wvq");
    // The messaging side's judgement stands in: any 10.x address is refused.
    config.webhookUrlCheck = [](const std::string& url, bool allowPrivate) {
      return !allowPrivate && url.find("://10.") != std::string::npos ? std::string("private") : std::string();
    };
    server = std::make_unique<HttpServer>(RestApiDeps{config, metrics, status, tokens, audit}, options);
    EXPECT_TRUE(server->start());
  }
  // The body runs before any member is destroyed, so the server stops while config, tokens and the
  // other dependencies it was given still exist.
  ~Env() { server->stop(); }

  static HttpServerOptions localOptions() {
    HttpServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 leaves the choice to the system, and port() asks the server which port it is using.
    options.port = 0;
    return options;
  }

  int port() const { return server->port(); }
  Reply send(const std::string& text) { return exchange(port(), text); }
  std::string file() const { return testsupport::readFile(dir.file("tandrel.conf")); }
  size_t backups() const {
    size_t n = 0;
    for (const std::string& name : testsupport::listDir(dir.path())) {
      // This is a prefix test: "tandrel_..." counts, while "tandrel.conf" does not because its
      // next character is a dot.
      if (name.rfind("tandrel_", 0) == 0) ++n;
    }
    return n;
  }

  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd{dir.path()};
  // The clock is declared before config, metrics and tokens, which are built with it.
  ManualClock clock;
  ZorbelConfiguration config{clock};
  MetricsRegistry metrics{clock};
  NoUpstreamStatus status{config};
  TokenStore tokens{clock};
  std::atomic<bool> audit{false};
  std::unique_ptr<HttpServer> server;
};

}  // namespace resttest
