/*
 * Moves webhook work from the durable deliver queue out to HTTP. A loop thread runs pass() on a
 * timer: it re-reads the ESME targets about once a second, then takes entries from each
 * webhook-delivery ESME queue (turning deliver_sm bodies into JSON events) and from the callback
 * queues (already encoded calls). It hands them to a WebhookDispatcher that is made on first need.
 * The outcomes come back through finish(), which acks each entry, first copying it to the ESME's
 * dead-letter queue if it died. keys_ is the only state shared with other threads.
 */
#include "messaging/webhook_relay.h"

#include <algorithm>
#include <future>

#include "messaging/delivery_rules.h"
#include "messaging/text_encoding.h"
#include "runtime/log.h"
#include "upstream/deliver_processing_codec.h"

using nlohmann::json;

namespace messaging {

namespace {

const char* kComponent = "WebhookRelay";
constexpr uint64_t kTargetsPeriodUs = 1000000;
constexpr uint64_t kIdlePollUs = 250000;
constexpr uint16_t kTagMessagePayload = 0x0424;

std::string_view asText(const DeliverSMQueue::Body& body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

// An SMPP address as the events write it: an international number (TON 1)
// with its "+".
std::string number(uint8_t ton, std::string_view address) {
  std::string out;
  // Only TON 1 gets a '+', and only when it is missing: TON 1 "447700900123" becomes
  // "+447700900123", while TON 0 stays as given.
  if (ton == 1 && !address.empty() && address[0] != '+') out.push_back('+');
  out.append(address);
  return out;
}

}  // namespace

std::string encodeWebhookCall(const WebhookCall& call) {
  json j{{"esme", call.esme}, {"url", call.url}, {"body", call.body}};
  if (call.get) j["get"] = true;
  // Invalid UTF-8 is replaced instead of making dump throw. "get" is written only when true, so a
  // POST encodes as three keys.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool decodeWebhookCall(std::string_view text, WebhookCall& out) {
  // Parsing without exceptions turns bad text into a discarded value, which is not an object.
  // Fields already copied stay in out when a later one is missing.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto string = [&](const char* name, std::string& into) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!string("esme", out.esme) || !string("url", out.url) || !string("body", out.body)) return false;
  auto get = j.find("get");
  out.get = get != j.end() && get->is_boolean() && get->get<bool>();
  return true;
}

bool webhookEventOf(const uint8_t* body, size_t length, uint64_t receivedUs, std::string& out) {
  SMPP::DeliverSMView pdu;
  if (!SMPP::decodeDeliverSM(body, length, pdu)) return false;
  json event;
  if (pdu.isReceipt()) {
    SMPP::Receipt receipt;
    SMPP::readReceipt(pdu, receipt);
    ReceiptText text;
    scanReceiptText(std::string_view(reinterpret_cast<const char*>(pdu.short_message.data()),
                                           pdu.short_message.size()),
                          text);
    // The submit date is read from the receipt's text and the done date from readReceipt. Either
    // one that comes back empty is written as JSON null; negative errors are written as 0.
    const std::string submitted = receiptDateUtc(text.submitDate);
    const std::string done = receiptDateUtc(receipt.doneDate);
    // A receipt travels back: its source is the message's recipient.
    event = {{"type", "receipt"},
             {"id", receipt.messageId},
             {"from", number(pdu.dest_addr_ton, pdu.destination_addr)},
             {"to", number(pdu.source_addr_ton, pdu.source_addr)},
             {"state", receiptStateName(receipt.state)},
             {"error", std::max<int32_t>(receipt.error, 0)},
             {"parts", 1},
             {"submitted_at", submitted.empty() ? json(nullptr) : json(submitted)},
             {"done_at", done.empty() ? json(nullptr) : json(done)}};
  } else {
    std::string_view octets(reinterpret_cast<const char*>(pdu.short_message.data()), pdu.short_message.size());
    SMPP::TLVView payload;
    // An MO with an empty short_message takes its octets from the kTagMessagePayload TLV when one
    // is present.
    if (octets.empty() && SMPP::findTLV(pdu.tlvs, kTagMessagePayload, payload)) {
      octets = std::string_view(reinterpret_cast<const char*>(payload.value.data()), payload.value.size());
    }
    const bool udhi = (pdu.esm_class & 0x40) != 0;
    // The MO id is the arrival time in microseconds as decimal text.
    event = {{"type", "mo"},
             {"id", std::to_string(receivedUs)},
             {"from", number(pdu.source_addr_ton, pdu.source_addr)},
             {"to", number(pdu.dest_addr_ton, pdu.destination_addr)},
             {"text", decodeText(pdu.data_coding, octets, udhi)},
             {"received_at", utcText(receivedUs)}};
  }
  out = event.dump(-1, ' ', false, json::error_handler_t::replace);
  return true;
}

WebhookRelay::WebhookRelay(DeliverSMQueue& queue, MetricsRegistry& metrics, Clock& clock,
                           WebhookRelaySettings settings, std::function<WebhookTargets()> targets)
    : queue_(queue),
      metrics_(metrics),
      clock_(clock),
      settings_(std::move(settings)),
      readTargets_(std::move(targets)),
      deadTotal_(metrics.counter("webhookDeadTotal")),
      unreadable_(metrics.counter("webhookUnreadableTotal")),
      thread_(std::make_unique<LoopThread>(clock)) {
  // The first pass is scheduled from inside the loop, so every timer and all loop-owned state
  // start on the loop thread.
  thread_->loop().post([this] { schedule(0); });
}

// The HTTP client (libcurl and its TLS library, a few MiB) is made when
// the first webhook work appears: a daemon without webhooks never pays it.
void WebhookRelay::ensureDispatcher() {
  if (dispatcher_) return;
  client_ = std::make_unique<AsyncHttpClient>(thread_->loop(), settings_.maxConnections);
  client_->setRefusePrivateAddresses(!settings_.allowPrivate);
  WebhookEvents events;
  // Delivered and dropped calls both end in a plain ack; only dead ones are copied to the dead
  // letters.
  events.delivered = [this](uint64_t id, uint32_t, uint64_t) { finish(id, false); };
  events.dropped = [this](uint64_t id) { finish(id, false); };
  events.dead = [this](uint64_t id) { finish(id, true); };
  dispatcher_ = std::make_unique<WebhookDispatcher>(thread_->loop(), *client_, metrics_, settings_.dispatch,
                                                    std::move(events));
}

WebhookRelay::~WebhookRelay() {
  // The dispatcher and the client belong to the loop: they go there, and
  // before the loop stops (it may stop with posts not yet run).
  std::promise<void> done;
  // The task sets stopping_ and frees the dispatcher and client on the loop. Waiting on the
  // promise keeps done alive until the task has run, which is before thread_ is destroyed.
  thread_->loop().post([this, &done] {
    stopping_ = true;
    dispatcher_.reset();
    client_.reset();
    done.set_value();
  });
  done.get_future().wait();
  thread_.reset();
}

std::vector<std::string> WebhookRelay::keys() const {
  std::lock_guard<std::mutex> lock(keysMutex_);
  return keys_;
}

bool WebhookRelay::ownsExpiry(std::string_view key) const {
  // Callback queues are recognised by prefix without taking the lock. Dead-letter keys do not
  // match this prefix and answer from keys_ alone.
  if (key.substr(0, kCallbackPrefix.size()) == kCallbackPrefix) return true;
  std::lock_guard<std::mutex> lock(keysMutex_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// Every 20 ms while there is webhook work (an ESME delivering by webhook,
// calls held or just taken); a daemon without webhooks looks four times a
// second, so that an idle daemon is not woken 50 times a second.
void WebhookRelay::schedule(uint64_t delayUs) {
  thread_->loop().addTimerAfterUs(delayUs, [this] {
    // Gone: the destructor let the dispatcher go and the loop is ending.
    if (stopping_) return;
    // Each timer schedules the next one, so only one pass is pending at a time.
    schedule(pass() ? settings_.pollUs : kIdlePollUs);
  });
}

bool WebhookRelay::pass() {
  const uint64_t now = clock_.nowUs();
  // A targetsReadUs_ of 0 forces a read on the first pass; after that, targets are re-read at most
  // once per kTargetsPeriodUs.
  if (targetsReadUs_ == 0 || now - targetsReadUs_ >= kTargetsPeriodUs) {
    targetsReadUs_ = now;
    targets_ = readTargets_();
    std::vector<std::string> keys;
    for (const auto& [key, target] : targets_) {
      if (target.delivery) keys.push_back(key);
    }
    std::lock_guard<std::mutex> lock(keysMutex_);
    keys_ = std::move(keys);
  }
  // Work means held calls, any webhook-delivery ESME even with an empty queue, or any callback
  // queue. So a single configured webhook ESME keeps the fast poll.
  bool busy = !held_.empty();
  for (const auto& [key, target] : targets_) {
    if (!target.delivery) continue;
    busy = true;
    if (queue_.size(key) == 0) continue;
    // The dispatcher and its HTTP client are made only once a queue has something to take.
    ensureDispatcher();
    takeFrom(key, &target);
  }
  for (const std::string& key : queue_.keysWithPrefix(kCallbackPrefix, true)) {
    busy = true;
    ensureDispatcher();
    takeFrom(key, nullptr);
  }
  return busy;
}

// target: the ESME whose deliver_sm queue this is; null for a queue of
// calls made ready elsewhere.
void WebhookRelay::takeFrom(const std::string& key, const WebhookTarget* target) {
  size_t& held = heldPerQueue_[key];
  // Takes at most takePerPass entries per pass, and stops when held reaches maxHeldPerQueue. With
  // 2040 held and the default 2048, at most 8 are taken.
  for (size_t n = 0; n < settings_.takePerPass && held < settings_.maxHeldPerQueue; ++n) {
    uint64_t id = 0, arrivalUs = 0;
    bool resent = false;
    if (!queue_.take(key, body_, id, resent, arrivalUs)) return;
    Held h;
    h.key = key;
    bool readable;
    if (target != nullptr) {
      h.call.esme = target->systemId;
      h.call.url = target->url;
      readable = webhookEventOf(body_.data(), body_.size(), arrivalUs, h.call.body);
    } else {
      // Callback queues already hold encoded calls. ESME queues hold deliver_sm bodies, which are
      // turned into events here and stamped with the entry's arrival time.
      readable = decodeWebhookCall(asText(body_), h.call);
    }
    if (!readable) {
      // It was read once to be queued; nothing can ever send it.
      unreadable_.increment();
      logApplication(WARNING, this, kComponent, "takeFrom", "Dropped an unreadable entry of queue %s",
                     std::string(key.substr(key[0] == '\x01' ? 3 : 0)).c_str());
      // The ack removes the entry from the queue; it still uses up one of this pass's takes.
      queue_.ack(id);
      continue;
    }
    WebhookEntry entry;
    entry.id = id;
    entry.esme = h.call.esme;
    entry.url = h.call.url;
    entry.body = h.call.body;
    entry.get = h.call.get;
    if (!h.call.get) {
      // The secret of the moment, not of the time the call was made ready.
      auto it = targets_.find(h.call.esme);
      // Looked up in targets_ by the call's esme. When nothing matches, the entry goes out with no
      // secret.
      if (it != targets_.end()) entry.secret = it->second.secret;
    }
    entry.createdUs = arrivalUs;
    // The deadline counts from arrival in the queue, so time spent waiting there beyond
    // maxHeldPerQueue uses up the same ttl.
    entry.deadlineUs = arrivalUs + settings_.ttlUs;
    // An entry the queue reports as resent starts with one attempt already counted.
    entry.attempts = resent ? 1 : 0;
    held_.emplace(id, std::move(h));
    ++held;
    dispatcher_->add(std::move(entry));
  }
}

void WebhookRelay::finish(uint64_t id, bool dead) {
  auto it = held_.find(id);
  // An id that is not held, such as a second outcome for the same call, is ignored.
  if (it == held_.end()) return;
  if (dead) {
    // Written before the entry leaves: a crash in between leaves it twice.
    const std::string text = encodeWebhookCall(it->second.call);
    const std::string key = std::string(kDeadPrefix) + it->second.call.esme;
    // When the push fails, the call is still acked below and is dropped; deadTotal_ counts it in
    // both cases.
    if (!queue_.push(key, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
      logApplication(WARNING, this, kComponent, "finish",
                     "Dead letters of ESME %s are full: a webhook call to %s is dropped",
                     it->second.call.esme.c_str(), it->second.call.url.c_str());
    } else {
      logApplication(WARNING, this, kComponent, "finish",
                     "Webhook call of ESME %s to %s is dead: no receiver took it within deliver.ttl",
                     it->second.call.esme.c_str(), it->second.call.url.c_str());
    }
    deadTotal_.increment();
  }
  queue_.ack(id);
  auto count = heldPerQueue_.find(it->second.key);
  // The count never goes below zero, and each decrement frees a slot for the next takeFrom.
  if (count != heldPerQueue_.end() && count->second != 0) --count->second;
  held_.erase(it);
}

namespace {

// The dead-letter queues of one ESME, or of all (empty esme) in key order.
std::vector<std::string> deadKeys(const DeliverSMQueue& queue, const std::string& esme) {
  if (!esme.empty()) return {std::string(kDeadPrefix) + esme};
  return queue.keysWithPrefix(kDeadPrefix);
}

}  // namespace

json WebhookRelay::listDead(const DeliverSMQueue& queue, const std::string& esme, size_t limit) {
  json out = json::array();
  for (const std::string& key : deadKeys(queue, esme)) {
    queue.visit(key, [&](uint64_t id, uint64_t arrivalUs, const DeliverSMQueue::Body& body) {
      // limit caps the whole list across all keys, and visits past it add nothing. Entries that do
      // not decode are skipped and are not counted.
      if (out.size() >= limit) return;
      WebhookCall call;
      if (!decodeWebhookCall(asText(body), call)) return;
      json entry{{"id", id},
                 {"esme", call.esme},
                 {"url", call.url},
                 {"method", call.get ? "GET" : "POST"},
                 {"dead_at", utcText(arrivalUs)}};
      json parsed = json::parse(call.body, nullptr, false);
      // A body that parses as JSON is embedded as JSON. Anything else, such as a GET's empty body,
      // is kept as a string.
      entry["body"] = parsed.is_discarded() ? json(call.body) : parsed;
      out.push_back(std::move(entry));
    });
  }
  return out;
}

size_t WebhookRelay::replayDead(DeliverSMQueue& queue, const std::string& esme) {
  size_t moved = 0;
  for (const std::string& key : deadKeys(queue, esme)) {
    const std::string_view systemId = std::string_view(key).substr(kDeadPrefix.size());
    // Each dead key's entries move to kCallbackPrefix plus the same system_id, where later passes
    // take them.
    moved += queue.move(key, std::string(kCallbackPrefix) + std::string(systemId));
  }
  if (moved != 0) {
    logApplication(INFO, nullptr, kComponent, "replayDead", "%zu dead webhook calls replayed%s%s", moved,
                   esme.empty() ? "" : " for ESME ", esme.c_str());
  }
  return moved;
}

}  // namespace messaging
