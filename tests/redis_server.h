// A real redis-server for the tests of the Redis backend: started in its
// own temporary directory on a port of freePort (or a unix socket), with no
// persistence unless asked, and killed with the test.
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
    // A replica of the primary on this port (0: none).
    int replicaOf = 0;
    // TLS only, with server.pem/server.key of this directory (made by
    // makeTestCertificates); clients need no certificate.
    std::string tlsDir;
    // Every write on disk before it is answered (appendonly, fsync always):
    // a restart after kill keeps everything answered.
    bool appendOnly = false;
  };
  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options) : options_(std::move(options)), port_(freePort()) { start(); }

  // "127.0.0.1:PORT" or "unix:PATH", as the address setting takes it.
  std::string address() const {
    return options_.unixSocket ? "unix:" + dir_.path() + "/redis.sock"
                               : "127.0.0.1:" + std::to_string(port_);
  }
  bool running() const { return process_ != nullptr; }
  int port() const { return port_; }

  void start() {
    const bool plain = !options_.unixSocket && options_.tlsDir.empty();
    std::vector<std::string> args = {"--port", plain ? std::to_string(port_) : "0",
                                     "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                     options_.appendOnly ? "yes" : "no", "--appendfsync", "always",
                                     "--dir", dir_.path(), "--daemonize", "no",
                                     // A replica is served at once, not 5 s later.
                                     "--repl-diskless-sync-delay", "0"};
    if (options_.unixSocket) {
      args.insert(args.end(), {"--unixsocket", dir_.path() + "/redis.sock", "--unixsocketperm", "700"});
    }
    if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
    if (!options_.tlsDir.empty()) {
      args.insert(args.end(), {"--tls-port", std::to_string(port_), "--tls-cert-file",
                               options_.tlsDir + "/server.pem", "--tls-key-file",
                               options_.tlsDir + "/server.key", "--tls-ca-cert-file",
                               options_.tlsDir + "/ca.pem", "--tls-auth-clients", "no"});
    }
    if (options_.replicaOf != 0) {
      args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(options_.replicaOf)});
    }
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

// A redis-sentinel watching one primary under masterName, quick to
// declare it down (200 ms) so that a failover takes about a second.
class RedisSentinel {
 public:
  RedisSentinel(const std::string& masterName, int primaryPort) : port_(freePort()) {
    const std::string conf = dir_.path() + "/sentinel.conf";
    writeFile(conf, "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_.path() +
                        "\nsentinel monitor " + masterName + " 127.0.0.1 " +
                        std::to_string(primaryPort) + " 1\nsentinel down-after-milliseconds " +
                        masterName + " 200\nsentinel failover-timeout " + masterName + " 2000\n");
    process_ = std::make_unique<Process>("/usr/bin/redis-sentinel", std::vector<std::string>{conf},
                                         dir_.path());
    process_->waitForOutput("+monitor master");
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
