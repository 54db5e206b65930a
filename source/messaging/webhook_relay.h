// The webhook side of delivery: what an ESME is owed goes out as signed
// HTTP calls instead of deliver_sm, from the same durable queue.
//
// Every call waits in the deliver queue (DeliverSMQueue), so it is kept
// exactly as a deliver_sm is: in the journal or in Redis, through kill -9,
// and adopted by another instance when its own dies. Three kinds of queue:
//   - an ESME with "delivery": "webhook": its own queue of deliver_sm
//     bodies (receipts and MO), which its SMPP sessions leave alone; each
//     is turned into a JSON event when taken;
//   - kCallbackPrefix + system_id: calls made ready elsewhere (a message's
//     receipt for its callback_url, a sendsms dlr-url), as encoded by
//     encodeWebhookCall;
//   - kDeadPrefix + system_id: calls whose deadline ("deliver.ttl" from
//     their arrival) passed; listed and replayed by the management API, and
//     kept there for another "deliver.ttl".
// An entry leaves the queue only when its receiver answered 2xx or 410, or
// when it has moved to the dead letters: the queue holds it in flight
// while the dispatcher retries.
//
// Runs on a loop thread of its own: the queues are looked at every 20 ms
// while there is webhook work, every 250 ms otherwise (a push does not wake
// this loop, so the SMPP path pays nothing for it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "downstream/deliver_queue.h"
#include "messaging/async_http.h"
#include "messaging/webhook_dispatcher.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"

namespace messaging {

// Queue keys of calls ready to make and of dead letters: a system_id is a
// C-octet string of printable characters and never starts with 0x01.
inline constexpr std::string_view kCallbackPrefix = "\x01w:";
inline constexpr std::string_view kDeadPrefix = "\x01x:";

// One call as it waits in a queue.
struct WebhookCall {
  std::string esme;  // system_id: whose metrics and secret
  std::string url;
  std::string body;   // JSON; empty for a GET
  bool get = false;   // a GET (a sendsms dlr-url), unsigned
};
std::string encodeWebhookCall(const WebhookCall& call);
bool decodeWebhookCall(std::string_view text, WebhookCall& out);

// The JSON event of a deliver_sm body (a receipt or an MO) for esme; false
// when the body does not read. receivedUs is when it arrived.
bool webhookEventOf(const uint8_t* body, size_t length, uint64_t receivedUs, std::string& out);

// What the relay needs of an ESME's configuration, by its queue key.
struct WebhookTarget {
  std::string systemId;
  std::string url;
  std::string secret;
  bool delivery = false;  // "delivery": "webhook"
};
using WebhookTargets = std::map<std::string, WebhookTarget>;

struct WebhookRelaySettings {
  uint64_t ttlUs = 259200ULL * 1000000;  // "deliver.ttl"
  bool allowPrivate = false;             // "messaging.allow_private_callbacks"
  uint64_t pollUs = 20000;
  size_t takePerPass = 2000;  // per queue and pass, so one backlog does not hold the loop
  // Calls of one queue held here at most (out, or waiting for a retry);
  // the rest wait in the queue, where their lifetime still runs: one that
  // is taken after its deadline goes straight to the dead letters.
  size_t maxHeldPerQueue = 2048;
  size_t maxConnections = 64;
  WebhookDispatcherSettings dispatch;
};

class WebhookRelay {
 public:
  // targets is read about once a second on the relay's thread (it takes
  // the configuration's lock). The queue and the registry outlive the relay.
  WebhookRelay(DeliverSMQueue& queue, MetricsRegistry& metrics, Clock& clock, WebhookRelaySettings settings,
               std::function<WebhookTargets()> targets);
  // Stops the loop; what is held stays in flight in the queue, so the
  // final snapshot keeps it for the next start.
  ~WebhookRelay();
  WebhookRelay(const WebhookRelay&) = delete;
  WebhookRelay& operator=(const WebhookRelay&) = delete;

  // Any thread: the queue keys the relay takes from (a cluster keeps them
  // on this instance rather than handing them to an SMPP receiver).
  std::vector<std::string> keys() const;
  // Any thread: whether the relay ends the lifetime of key's entries (its
  // ESMEs' queues and the queues of calls; not the dead letters).
  bool ownsExpiry(std::string_view key) const;

  // Management (any thread): the dead letters, oldest first, of one ESME
  // (empty: all), at most limit; and their replay (they go back to be
  // called, with a fresh deadline). replayDead answers how many went.
  static nlohmann::json listDead(const DeliverSMQueue& queue, const std::string& esme, size_t limit);
  static size_t replayDead(DeliverSMQueue& queue, const std::string& esme);

 private:
  struct Held {
    std::string key;  // the queue it came from
    WebhookCall call;
  };
  void schedule(uint64_t delayUs);
  void ensureDispatcher();
  // True when there is webhook work: the next pass comes sooner.
  bool pass();
  void takeFrom(const std::string& key, const WebhookTarget* target);
  void finish(uint64_t id, bool dead);

  DeliverSMQueue& queue_;
  MetricsRegistry& metrics_;
  Clock& clock_;
  const WebhookRelaySettings settings_;
  std::function<WebhookTargets()> readTargets_;
  CounterHandle deadTotal_, unreadable_;

  // The loop's, from here on.
  std::unique_ptr<LoopThread> thread_;
  std::unique_ptr<AsyncHttpClient> client_;
  std::unique_ptr<WebhookDispatcher> dispatcher_;  // made at the first work
  bool stopping_ = false;
  WebhookTargets targets_;
  uint64_t targetsReadUs_ = 0;
  std::unordered_map<uint64_t, Held> held_;
  std::unordered_map<std::string, size_t> heldPerQueue_;
  DeliverSMQueue::Body body_;

  mutable std::mutex keysMutex_;
  std::vector<std::string> keys_;  // the ESME queues of delivery by webhook
};

}  // namespace messaging
