// Outbound HTTP on an event loop, with libcurl's multi interface: many
// transfers at once on the loop's thread, none of them blocking it.
//
// The client belongs to one EventLoop and every call (construction and
// destruction included) is made on that loop's thread. curl's sockets are
// watched through the loop's files; curl's own timer (its time-outs,
// connect retries and the kick that starts a transfer) is a timerfd on the
// monotonic clock, watched like any other file. It is not a loop timer on
// purpose: the loop's timers run on the loop's Clock, which a test may
// hold still, while curl measures its time-outs on the real monotonic
// clock and must be woken by it.
//
// Connections stay open in the multi handle's cache and are reused by the
// next request to the same host (keep-alive). At most maxActive transfers
// run at once; the others wait in order of posting.
//
// Bounds a receiver cannot lift: every request ends within its time-out
// (no answer in time is status 0), redirects are not followed (a 3xx is an
// answer like any other), only http and https URLs are fetched, and at most
// kMaxReplyBodyBytes of an answer's body are kept (the rest is read and
// discarded, so the status still counts).
//
// A client told to refuse private addresses checks every address curl is
// about to connect to, after resolution and at each connect, so a host
// name that resolves to the operator's own network (at once, or only
// after a check made earlier: DNS rebinding) is never reached. No proxy
// is used then: the veto would only see the proxy's address.
//
// Callbacks run on the loop's thread, never from inside request() or
// cancel(), and may make requests and cancel. A transfer's callback is
// called once, unless the transfer was cancelled or the client destroyed
// first: then it is never called. The client must not be destroyed from
// inside one of its own callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"

typedef void CURLM;

namespace messaging {

class AsyncHttpClient {
 public:
  using RequestId = uint64_t;
  static constexpr RequestId kNoRequest = 0;
  // A webhook receiver answers with a few octets; a larger body is cut
  // here, not refused.
  static constexpr size_t kMaxReplyBodyBytes = 64 * 1024;

  struct Reply {
    // The HTTP status; 0 when there was no complete answer (refused, not
    // resolved, timed out, a protocol not allowed, the client unusable).
    int status = 0;
    // Why there was no answer; empty when there was one.
    std::string error;
    std::string body;  // at most kMaxReplyBodyBytes
    bool truncated = false;
  };
  using Callback = std::function<void(const Reply&)>;
  enum class Method { Get, Post };

  // maxActive: transfers running at once across all hosts (at least 1).
  AsyncHttpClient(EventLoop& loop, size_t maxActive);
  // Drops every transfer, running or waiting, without calling its callback,
  // and closes the cached connections.
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  // False when the multi handle or the timerfd could not be made; every
  // request then ends with status 0.
  bool ok() const;

  // When true, a connection to a loopback, private, link-local, shared,
  // unspecified or multicast address (messaging::isPrivateAddress) is
  // never opened: the transfer ends with status 0 and an error saying
  // which address was refused. Applies to requests made afterwards;
  // set it before the first request, since a connection already cached
  // is reused without a new check.
  void setRefusePrivateAddresses(bool refuse) { refusePrivate_ = refuse; }
  bool refusesPrivateAddresses() const { return refusePrivate_; }

  // Sends method to url with the header lines ("Name: value") given; a
  // POST carries body, a GET nothing (body is ignored). The whole
  // transfer, connect included, ends within timeoutUs (0: no limit).
  // Answers the transfer's id; the callback comes later, on the loop.
  RequestId request(Method method, const std::string& url, const std::vector<std::string>& headers,
                    std::string body, uint64_t timeoutUs, Callback callback);
  RequestId post(const std::string& url, const std::vector<std::string>& headers, std::string body,
                 uint64_t timeoutUs, Callback callback) {
    return request(Method::Post, url, headers, std::move(body), timeoutUs, std::move(callback));
  }
  // Ends a transfer, running or waiting; its callback is never called.
  // False when it has ended already (or never was).
  bool cancel(RequestId id);

  size_t activeCount() const { return active_; }
  size_t queuedCount() const { return queued_; }
  size_t maxActive() const { return maxActive_; }

 private:
  struct Transfer;

  static int onSocket(void* easy, int fd, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  void watch(int fd, uint32_t events);
  void unwatch(int fd);
  void armTimer(long timeoutMs);
  void onTimerFile();
  void curlTimeout();
  void onSocketReady(int fd, uint32_t events);
  void collectDone();
  void startWaiting();
  void start(Transfer& transfer);
  void failLater(Transfer& transfer, std::string error);
  void runFailed();
  void release(Transfer& transfer);

  EventLoop& loop_;
  const size_t maxActive_;
  bool refusePrivate_ = false;
  CURLM* multi_ = nullptr;
  int timerFd_ = -1;
  // The monotonic time (ns) the timerfd is armed for, 0 when it is not.
  // curl moves its timer on nearly every call; the timerfd is only moved
  // earlier (a wake before curl's time just asks curl again), and "at
  // once" is a loop timer, so most of curl's moves cost no system call.
  uint64_t armedNs_ = 0;
  EventLoop::TimerId soonTimer_ = EventLoop::kNoTimer;
  bool closing_ = false;  // the destructor runs: curl's calls are ignored
  // Every transfer not yet ended, running or waiting, by id.
  std::unordered_map<RequestId, std::unique_ptr<Transfer>> transfers_;
  std::deque<RequestId> waiting_;  // ids of cancelled ones are skipped
  size_t queued_ = 0;              // the ids in waiting_ not cancelled
  size_t active_ = 0;
  RequestId nextId_ = 0;
  // The descriptors curl asked to be watched, with their events.
  std::unordered_map<int, uint32_t> watched_;
  // Transfers that could not start, ended by a loop timer so that no
  // callback is called from inside request().
  std::vector<RequestId> failed_;
  EventLoop::TimerId failedTimer_ = EventLoop::kNoTimer;
};

}  // namespace messaging
