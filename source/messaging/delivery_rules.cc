/*
 * Implements the messaging rules: receipt states and dates as text, the per-part receipt tally,
 * webhook back-off and outcome, and the idempotency cache. The cache keeps entries in a list in
 * insertion order plus a map from id to list node, so expiry pops from the front while lookups go
 * through the map; find and put both expire first.
 */
#include "messaging/delivery_rules.h"

#include <algorithm>
#include <ctime>

namespace messaging {

const char* receiptStateName(uint8_t state) {
  static const char* const kNames[] = {"UNKNOWN", "ENROUTE", "DELIVRD", "EXPIRED", "DELETED",
                                       "UNDELIV", "ACCEPTD", "UNKNOWN", "REJECTD"};
  // Any state past the table's last index also reads as UNKNOWN.
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "UNKNOWN";
}

std::string utcText(uint64_t us) {
  // Sub-second microseconds are dropped: 1500000 us reads as 1970-01-01T00:00:01Z.
  const time_t t = static_cast<time_t>(us / 1000000);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string receiptDateUtc(std::string_view d) {
  if (d.size() != 10 && d.size() != 12) return {};
  // Only length and digits are checked and the century is taken as 20, so 2501021530 becomes
  // 2025-01-02T15:30:00Z.
  if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::string out = "20";
  out.append(d.substr(0, 2)).append("-").append(d.substr(2, 2)).append("-").append(d.substr(4, 2));
  out.append("T").append(d.substr(6, 2)).append(":").append(d.substr(8, 2)).append(":");
  out.append(d.size() == 12 ? d.substr(10, 2) : std::string_view("00")).append("Z");
  return out;
}

bool PartReceipts::add(size_t part, uint8_t state, uint32_t error) {
  if (part >= parts_.size() || !isFinal(state)) return false;
  Part& p = parts_[part];
  // A second final receipt for the same part is ignored, so finals_ counts each part at most once.
  if (p.final) return false;
  p.final = true;
  p.state = state;
  p.error = error;
  ++finals_;
  if (!complete() || announced_) return false;
  announced_ = true;
  return true;
}

bool PartReceipts::delivered() const {
  if (!complete()) return false;
  return std::all_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.state == kDelivered; });
}

uint8_t PartReceipts::state() const {
  for (const Part& p : parts_) {
    if (p.state != kDelivered) return p.state;
  }
  return kDelivered;
}

uint32_t PartReceipts::error() const {
  for (const Part& p : parts_) {
    if (p.state != kDelivered) return p.error;
  }
  return 0;
}

uint64_t webhookRetryDelayUs(uint32_t attempt) {
  constexpr uint64_t kFirstUs = 1000000, kMaxUs = 600000000;
  if (attempt <= 1) return kFirstUs;
  // The shift is capped at 20, far below 64 bits: attempt 3 gives 4 s, and attempt 11 would give
  // 1024 s, cut to 600 s.
  const uint32_t doublings = std::min<uint32_t>(attempt - 1, 20);
  return std::min(kFirstUs << doublings, kMaxUs);
}

WebhookOutcome webhookOutcome(int status) {
  if (status >= 200 && status < 300) return WebhookOutcome::Delivered;
  if (status == 410) return WebhookOutcome::Drop;
  return WebhookOutcome::Retry;
}

std::string IdempotencyCache::idOf(std::string_view esme, std::string_view key) {
  std::string id;
  id.reserve(esme.size() + 1 + key.size());
  id.append(esme).push_back('\n');
  id.append(key);
  return id;
}

void IdempotencyCache::expire(uint64_t nowUs) {
  while (!entries_.empty() &&
         (entries_.size() > capacity_ || nowUs - std::min(nowUs, entries_.front().atUs) >= lifetimeUs_)) {
    byId_.erase(entries_.front().id);
    entries_.pop_front();
  }
}

const IdempotencyCache::Answer* IdempotencyCache::find(std::string_view esme, std::string_view key,
                                                       uint64_t nowUs) {
  expire(nowUs);
  auto it = byId_.find(idOf(esme, key));
  return it == byId_.end() ? nullptr : &it->second->answer;
}

void IdempotencyCache::put(std::string_view esme, std::string_view key, Answer answer, uint64_t nowUs) {
  expire(nowUs);
  std::string id = idOf(esme, key);
  // A repeated key keeps its first answer and its first time, so a repeat does not extend its
  // life.
  if (byId_.count(id) != 0) return;
  entries_.push_back(Entry{id, nowUs, std::move(answer)});
  byId_.emplace(std::move(id), std::prev(entries_.end()));
  // Run again after the push so the size never stays above capacity; with capacity 0 the new entry
  // goes at once.
  expire(nowUs);
}

}  // namespace messaging
