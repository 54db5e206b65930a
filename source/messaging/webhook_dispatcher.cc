#include "messaging/webhook_dispatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "messaging/delivery_rules.h"
#include "messaging/webhook_policy.h"

namespace messaging {

WebhookDispatcher::WebhookDispatcher(EventLoop& loop, AsyncHttpClient& client,
                                     MetricsRegistry& metrics, WebhookDispatcherSettings settings,
                                     WebhookEvents events)
    : loop_(loop), client_(client), metrics_(metrics), settings_(settings), events_(std::move(events)) {}

WebhookDispatcher::~WebhookDispatcher() {
  if (pumpTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(pumpTimer_);
  for (auto& [id, held] : entries_) {
    if (held.request != AsyncHttpClient::kNoRequest) client_.cancel(held.request);
    if (held.retryTimer != EventLoop::kNoTimer) loop_.cancelTimer(held.retryTimer);
  }
  // What was held here is the owner's again: nothing waits in this queue.
  for (auto& [name, esme] : esmes_) esme.queue.set(0);
}

bool WebhookDispatcher::add(WebhookEntry entry) {
  const uint64_t id = entry.id;
  auto [it, inserted] = entries_.try_emplace(id);
  if (!inserted) return false;
  it->second.entry = std::move(entry);
  Esme& esme = esmeOf(it->second.entry.esme);
  ++esme.held;
  esme.queue.set(esme.held);
  esme.ready.push_back(id);
  offerTurn(esme);
  // Not pumped here: an entry already past its deadline would report it
  // dead from inside add().
  schedulePump();
  return true;
}

WebhookDispatcher::Esme& WebhookDispatcher::esmeOf(const std::string& name) {
  auto it = esmes_.find(name);
  if (it != esmes_.end()) return it->second;
  Esme& esme = esmes_[name];
  esme.name = name;
  auto series = [&name](std::string_view base) { return metricSeries(base, {{"esme", name}}); };
  esme.delivered = metrics_.counter(series("webhookDelivered_ESME"));
  esme.failed = metrics_.counter(series("webhookFailed_ESME"));
  esme.retried = metrics_.counter(series("webhookRetried_ESME"));
  esme.dead = metrics_.counter(series("webhookDead_ESME"));
  esme.queue = metrics_.gauge(series("webhookQueue_ESME"));
  esme.latencyMs = metrics_.gauge(series("webhookLatencyMs_ESME"));
  return esme;
}

// An ESME joins the turns when it has an entry ready and a free place;
// pump drops it again when either runs out.
void WebhookDispatcher::offerTurn(Esme& esme) {
  if (esme.inTurn || esme.ready.empty() || esme.inFlight >= settings_.maxInFlightPerEsme) return;
  esme.inTurn = true;
  turns_.push_back(&esme);
}

void WebhookDispatcher::schedulePump() {
  if (pumpTimer_ != EventLoop::kNoTimer) return;
  pumpTimer_ = loop_.addTimer(loop_.clock().nowUs(), [this] {
    pumpTimer_ = EventLoop::kNoTimer;
    pump();
  });
}

// Hands the free places out, one entry per ESME per round. Each round
// either starts an entry or takes an ESME out of the turns, so it ends.
void WebhookDispatcher::pump() {
  const size_t places = std::min<size_t>(settings_.maxInFlight, client_.maxActive());
  while (inFlight_ < places && !turns_.empty()) {
    Esme& esme = *turns_.front();
    turns_.pop_front();
    esme.inTurn = false;
    if (esme.ready.empty() || esme.inFlight >= settings_.maxInFlightPerEsme) continue;
    const uint64_t id = esme.ready.front();
    esme.ready.pop_front();
    offerTurn(esme);
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    if (loop_.clock().nowUs() > it->second.entry.deadlineUs) {
      // Waited for its turn past its deadline.
      esme.dead.increment();
      forget(id, esme);
      if (events_.dead) events_.dead(id);
      continue;
    }
    attempt(it->second, esme);
  }
}

void WebhookDispatcher::attempt(Held& held, Esme& esme) {
  WebhookEntry& entry = held.entry;
  ++entry.attempts;
  ++esme.inFlight;
  ++inFlight_;
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (!entry.secret.empty()) {
    // Signed at every attempt: a receiver may refuse an old time stamp.
    const int64_t unixTime = static_cast<int64_t>(loop_.clock().nowUs() / 1000000);
    headers.push_back("Tandrel-Signature: " + signWebhook(entry.secret, unixTime, entry.body));
  }
  const uint64_t id = entry.id;
  held.request = client_.request(entry.get ? AsyncHttpClient::Method::Get : AsyncHttpClient::Method::Post,
                                 entry.url, headers, entry.get ? std::string() : entry.body,
                                 settings_.attemptTimeoutUs,
                              [this, id](const AsyncHttpClient::Reply& reply) { onReply(id, reply); });
}

// State first, events after: an event may add entries, and the ESME's
// place is free again before pump hands it out.
void WebhookDispatcher::onReply(uint64_t id, const AsyncHttpClient::Reply& reply) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Held& held = it->second;
  held.request = AsyncHttpClient::kNoRequest;
  Esme& esme = esmeOf(held.entry.esme);
  --esme.inFlight;
  --inFlight_;
  const uint32_t attempts = held.entry.attempts;
  const uint64_t now = loop_.clock().nowUs();

  enum class End { None, Delivered, Dropped, Dead } end = End::None;
  uint64_t latencyUs = 0;
  switch (webhookOutcome(reply.status)) {
    case WebhookOutcome::Delivered:
      latencyUs = now > held.entry.createdUs ? now - held.entry.createdUs : 0;
      esme.delivered.increment();
      esme.latencyMs.set(latencyUs / 1000);
      end = End::Delivered;
      break;
    case WebhookOutcome::Drop:
      esme.failed.increment();
      end = End::Dropped;
      break;
    case WebhookOutcome::Retry: {
      esme.failed.increment();
      const uint64_t dueUs = now + webhookRetryDelayUs(attempts);
      if (dueUs > held.entry.deadlineUs) {
        esme.dead.increment();
        end = End::Dead;
        break;
      }
      esme.retried.increment();
      held.retryTimer = loop_.addTimer(dueUs, [this, id] { onRetryDue(id); });
      break;
    }
  }
  if (end != End::None) forget(id, esme);
  offerTurn(esme);

  if (events_.attempted) events_.attempted(id, attempts, reply.status);
  switch (end) {
    case End::Delivered:
      if (events_.delivered) events_.delivered(id, attempts, latencyUs);
      break;
    case End::Dropped:
      if (events_.dropped) events_.dropped(id);
      break;
    case End::Dead:
      if (events_.dead) events_.dead(id);
      break;
    case End::None:
      break;
  }
  pump();
}

void WebhookDispatcher::onRetryDue(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.retryTimer = EventLoop::kNoTimer;
  Esme& esme = esmeOf(it->second.entry.esme);
  esme.ready.push_back(id);
  offerTurn(esme);
  pump();
}

void WebhookDispatcher::forget(uint64_t id, Esme& esme) {
  entries_.erase(id);
  --esme.held;
  esme.queue.set(esme.held);
}

}  // namespace messaging
