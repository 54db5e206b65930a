// A real redis-server for the tests of the Redis backend: started in its
// own temporary directory on a port of freePort (or a unix socket), with no
// persistence, and killed with the test.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

class RedisServer {
 public:
  struct Options {
    std::string password;
    bool unixSocket = false;
  };
  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options) : options_(std::move(options)), port_(freePort()) { start(); }

  // "127.0.0.1:PORT" or "unix:PATH", as the address setting takes it.
  std::string address() const {
    return options_.unixSocket ? "unix:" + dir_.path() + "/redis.sock"
                               : "127.0.0.1:" + std::to_string(port_);
  }
  bool running() const { return process_ != nullptr; }

  void start() {
    std::vector<std::string> args = {"--port", options_.unixSocket ? "0" : std::to_string(port_),
                                     "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir_.path(), "--daemonize", "no"};
    if (options_.unixSocket) {
      args.insert(args.end(), {"--unixsocket", dir_.path() + "/redis.sock", "--unixsocketperm", "700"});
    }
    if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
    process_ = std::make_unique<Process>("/usr/bin/redis-server", args, dir_.path());
    // "Ready to accept connections" (TCP) or "... ready to accept connections at PATH".
    process_->waitForOutput("eady to accept connections");
  }
  void kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
  }
  // A server that stops answering without closing its connections.
  void freeze() { process_->signal(SIGSTOP); }
  void thaw() { process_->signal(SIGCONT); }

 private:
  Options options_;
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
