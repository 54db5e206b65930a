// Delivery of webhook calls to the ESMEs' receivers: each entry is POSTed
// until its receiver takes it, gives it up (410) or its deadline passes.
//
// An entry is tried at once, then again after webhookRetryDelayUs(n) (1 s
// doubling to 10 min) for as long as it lives: there is no last try. An
// entry whose next attempt would fall after its deadline is dead; so is one
// still waiting for its turn when its deadline passes.
//
// Isolation: every ESME has a queue of its own and at most
// maxInFlightPerEsme calls out at once; the ESMEs with an entry ready take
// turns for the free places (one entry each per round). A receiver that
// hangs holds its own ESME's places until its time-outs, never another's,
// as long as maxInFlightPerEsme is below maxInFlight.
//
// The owner keeps the entries in its durable store and hears of every
// attempt and every end through the events given at construction; the
// dispatcher keeps nothing on disk. Events are called on the loop's thread,
// never from inside add(), and may add entries. The dispatcher must not be
// destroyed from inside one of its events.
//
// Timing comes from the loop's Clock: the retries are loop timers and the
// signature's time is the clock's. The time-out of one attempt is the HTTP
// client's, on the real clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "messaging/async_http.h"
#include "metrics/metrics_registry.h"
#include "runtime/event_loop.h"
#include "runtime/name_hash.h"

namespace messaging {

struct WebhookEntry {
  uint64_t id = 0;  // the owner's, unique among the entries held
  std::string esme;
  std::string url;
  std::string body;    // JSON
  std::string secret;  // empty: the call is not signed
  bool get = false;    // a GET without a body (a sendsms dlr-url), not a POST
  uint64_t createdUs = 0;
  uint64_t deadlineUs = 0;  // no attempt after it: the entry is dead
  // Attempts made before (an entry loaded back from the owner's store):
  // counting and back-off go on from there. The first attempt here is
  // still made at once.
  uint32_t attempts = 0;
};

struct WebhookDispatcherSettings {
  uint32_t maxInFlightPerEsme = 8;
  // Across all ESMEs; also bounded by the client's maxActive, so that no
  // call waits in the client's queue, where ESMEs do not take turns.
  uint32_t maxInFlight = 64;
  // One attempt, connect included; no answer by then is a failed attempt.
  uint64_t attemptTimeoutUs = 10000000;
};

// What the owner records. attempt counts from 1; status 0 is no answer.
// latencyUs runs from the entry's createdUs to its delivery.
struct WebhookEvents {
  std::function<void(uint64_t id, uint32_t attempt, int status)> attempted;
  std::function<void(uint64_t id, uint32_t attempts, uint64_t latencyUs)> delivered;
  std::function<void(uint64_t id)> dropped;  // the receiver answered 410
  std::function<void(uint64_t id)> dead;     // the deadline came first
};

class WebhookDispatcher {
 public:
  // The loop, the client and the registry outlive the dispatcher; the
  // client runs on the same loop.
  WebhookDispatcher(EventLoop& loop, AsyncHttpClient& client, MetricsRegistry& metrics,
                    WebhookDispatcherSettings settings, WebhookEvents events);
  // Cancels the calls out and the retries; no event is called afterwards.
  ~WebhookDispatcher();
  WebhookDispatcher(const WebhookDispatcher&) = delete;
  WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

  // Takes an entry to deliver (its first attempt in the loop's next pass).
  // False, and nothing taken, when an entry with its id is held already.
  bool add(WebhookEntry entry);

  // Entries held: waiting for their turn, out, or waiting for a retry.
  size_t size() const { return entries_.size(); }
  size_t inFlight() const { return inFlight_; }

 private:
  struct Held {
    WebhookEntry entry;
    AsyncHttpClient::RequestId request = AsyncHttpClient::kNoRequest;
    EventLoop::TimerId retryTimer = EventLoop::kNoTimer;
  };
  // One ESME's queue, its places and its series.
  struct Esme {
    std::string name;
    std::deque<uint64_t> ready;  // ids whose attempt is due, oldest first
    uint32_t inFlight = 0;
    size_t held = 0;
    bool inTurn = false;  // in turns_
    CounterHandle delivered, failed, retried, dead;
    GaugeHandle queue, latencyMs;
  };

  Esme& esmeOf(const std::string& name);
  void offerTurn(Esme& esme);
  void schedulePump();
  void pump();
  void attempt(Held& held, Esme& esme);
  void onReply(uint64_t id, const AsyncHttpClient::Reply& reply);
  void onRetryDue(uint64_t id);
  void forget(uint64_t id, Esme& esme);

  EventLoop& loop_;
  AsyncHttpClient& client_;
  MetricsRegistry& metrics_;
  const WebhookDispatcherSettings settings_;
  const WebhookEvents events_;
  // Element addresses stay valid while the maps grow: turns_ points into
  // esmes_, and a Held is used across the client's calls.
  std::unordered_map<uint64_t, Held> entries_;
  NameMap<Esme> esmes_;
  std::deque<Esme*> turns_;  // ESMEs with a ready entry and a free place
  size_t inFlight_ = 0;
  EventLoop::TimerId pumpTimer_ = EventLoop::kNoTimer;
};

}  // namespace messaging
