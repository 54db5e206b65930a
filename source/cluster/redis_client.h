// A Redis connection owned by one event loop: commands are pipelined (all
// the commands a pass issues leave in one write), replies come back in
// order to their callbacks on the loop's thread. Nothing here blocks the
// loop: the connect is non-blocking, and a server that stops answering is
// noticed by the age of the oldest command, not by waiting on it.
//
// With Sentinels the client asks them, in turn, for the primary of its
// master name before every connect, and checks with ROLE that the server it
// reached is the primary: after a failover it follows the new one.
//
// Outages: while no connection is up, or once the oldest command has waited
// longer than the time-out, commands fail at once with an error reply that
// starts with kUnavailable (the callers decide whether to retry), the
// connection is dropped and made again with back-off (100 ms doubling to
// 5 s). One SEVERE line marks the start of an outage and one INFO line its
// end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/resp.h"
#include "runtime/event_loop.h"
#include "runtime/tls_stream.h"

struct RedisSettings {
  // "host:port" (an IPv4 address or "localhost"), "[v6]:port" or "unix:PATH".
  std::string address = "127.0.0.1:6379";
  // Sent with AUTH after each connect when not empty.
  std::string password;
  uint64_t timeoutUs = 2000000;
  // "host:port" of each Sentinel; when not empty, address is not used and
  // the primary of masterName is asked for.
  std::vector<std::string> sentinels;
  std::string masterName;
  // TLS to the server (not to the Sentinels, which speak it only when
  // they are set up to); the certificate must chain to tlsCA (empty: the
  // system's trust store) and carry the address connected to.
  bool tls = false;
  std::string tlsCA;
  // The SEVERE and INFO lines of outages (off for the client that asks a
  // Sentinel: the outage that counts is the primary's).
  bool logOutages = true;
};

// Splits an address setting; false with reason when it is none of the forms.
struct RedisEndpoint {
  bool unixSocket = false;
  std::string host;  // numeric, or the socket path
  int port = 0;
};
bool parseRedisAddress(std::string_view text, RedisEndpoint& out, std::string& reason);

class RedisClient {
 public:
  using Callback = std::function<void(const resp::Reply&)>;
  // The text every failure reply made here starts with.
  static constexpr std::string_view kUnavailable = "TANDREL store unavailable";
  static constexpr uint64_t kFirstBackoffUs = 100000;
  static constexpr uint64_t kMaxBackoffUs = 5000000;

  RedisClient(EventLoop& loop, RedisSettings settings);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The loop's thread, from here on.
  void start();
  // Fails what is in flight and closes; no reconnection after it.
  void stop();
  void command(std::vector<std::string> args, Callback done);
  // The same for one command already in RESP (resp::appendCommand), for a
  // caller that keeps it to send again.
  void commandEncoded(std::string_view encoded, Callback done);
  // Drops a connection that is up (what is in flight fails) and makes a new
  // one after the back-off: for a caller whose write the server refused.
  void disconnect(const char* why);

  // Called on the loop's thread each time a connection is ready, and each
  // time one is lost (or could not be made).
  void setListeners(std::function<void()> onReady, std::function<void()> onLost);

  bool ready() const { return state_ == State::Ready; }
  // The server connected to or last tried ("host:port", "[v6]:port", "unix:PATH").
  const std::string& current() const { return current_; }
  // Microseconds the current outage has lasted; 0 while ready.
  uint64_t outageUs() const;
  uint64_t outages() const { return outages_; }
  size_t inFlight() const { return waiting_.size(); }

 private:
  enum class State { Idle, Discovering, Connecting, Handshaking, Ready, Stopped };
  struct Waiting {
    Callback done;
    uint64_t sentUs;
  };

  // True (the callback posted with a failure) when no connection is ready.
  bool refuseUnlessReady(Callback& done);
  void queued(Callback done);
  void connect();
  void connectTo(const RedisEndpoint& endpoint);
  void discover();
  void onSentinelAnswer(const resp::Reply& reply);
  void sentinelFailed(const char* why);
  // The Sentinel's client goes after its own callback has returned.
  void retireSentinel();
  void onEvents(uint32_t events);
  void onConnected();
  void onTcpConnected();
  void handshake();
  // What the descriptor must be watched for: readable always, writable while
  // output waits or TLS needs it.
  void watchFor(bool writable);
  ssize_t writeSome(const char* data, size_t n);
  ssize_t readSome(char* buffer, size_t n);
  void readReplies();
  void flush();
  void scheduleFlush();
  void watchTimeout();
  // Drops the connection: everything in flight fails; a reconnect follows
  // unless stopped.
  void fail(const char* why);
  void closeSocket();
  void beginOutage(const char* why);
  void failAll(std::deque<Waiting>& queue, const char* why);

  EventLoop& loop_;
  RedisSettings settings_;
  RedisEndpoint endpoint_;
  std::string addressError_;
  const char* const component_ = "RedisClient";

  State state_ = State::Idle;
  int fd_ = -1;
  std::string out_;
  size_t outSent_ = 0;
  bool flushPosted_ = false;
  bool wantWrite_ = false;
  resp::Reader reader_;
  // Commands sent (or queued in out_) in order; their replies come in order.
  std::deque<Waiting> waiting_;

  uint64_t backoffUs_ = kFirstBackoffUs;
  EventLoop::TimerId reconnectTimer_ = EventLoop::kNoTimer;
  EventLoop::TimerId timeoutTimer_ = EventLoop::kNoTimer;
  bool inOutage_ = false;
  uint64_t outageStartUs_ = 0;
  uint64_t outages_ = 0;
  std::string current_;
  std::string currentHost_;  // what the certificate must name
  tls::ContextPtr tlsContext_;
  std::unique_ptr<tls::TlsStream> tls_;
  std::function<void()> onReady_;
  std::function<void()> onLost_;
  size_t sentinelIndex_ = 0;
  size_t sentinelsTried_ = 0;  // in the current round
  std::unique_ptr<RedisClient> sentinel_;
  std::vector<std::unique_ptr<RedisClient>> retired_;
  // Guards the callbacks' re-entry: a callback may issue commands.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
