// The rules of HTTP messaging that do not depend on where they run: when a
// message of several parts has its one receipt, how long a webhook waits
// before it is tried again, and the answers kept for idempotency keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/name_hash.h"

namespace messaging {

// One logical message's parts and their receipts. The message has its
// receipt once every part has a final one: "delivered" only when every
// part was delivered, else the first part's failure (state and error).
// A part's later receipt (a second final one) changes nothing.
class PartReceipts {
 public:
  // SMPP message_state values that end a message.
  static constexpr uint8_t kDelivered = 2;
  static bool isFinal(uint8_t state) { return state >= 2 && state <= 8 && state != 6; }

  explicit PartReceipts(size_t parts) : parts_(parts) {}

  // A receipt for part index (0-based); true when it completes the
  // message (once).
  bool add(size_t part, uint8_t state, uint32_t error);
  bool complete() const { return finals_ == parts_.size() && parts_.size() != 0; }
  bool delivered() const;
  // The message's state and error once complete: delivered, or the first
  // failed part's.
  uint8_t state() const;
  uint32_t error() const;

 private:
  struct Part {
    bool final = false;
    uint8_t state = 0;
    uint32_t error = 0;
  };
  std::vector<Part> parts_;
  size_t finals_ = 0;
  bool announced_ = false;
};

// A receipt's message_state as its text word ("DELIVRD"); "UNKNOWN" for
// none or an unknown value.
const char* receiptStateName(uint8_t state);
// A time as RFC 3339 UTC ("2026-12-13T10:00:00Z").
std::string utcText(uint64_t us);
// A receipt text's "YYMMDDhhmm[ss]" date as RFC 3339 UTC; empty when it
// is not one.
std::string receiptDateUtc(std::string_view date);

// The wait before attempt n (1 for the first retry) of a webhook delivery:
// 1 s doubling up to 10 min, for as long as the entry lives.
uint64_t webhookRetryDelayUs(uint32_t attempt);

// What a webhook answer means for its queue entry.
enum class WebhookOutcome { Delivered, Drop, Retry };
// Any 2xx is delivered, 410 drops the entry, everything else (and no
// answer, status 0) is tried again.
WebhookOutcome webhookOutcome(int status);

// The first answer to each (ESME, Idempotency-Key) for lifetimeUs: the
// same key from the same ESME gets it again and sends nothing. At most
// `capacity` keys are kept; the oldest goes first.
class IdempotencyCache {
 public:
  struct Answer {
    int status = 0;
    std::string body;
  };
  IdempotencyCache(uint64_t lifetimeUs, size_t capacity) : lifetimeUs_(lifetimeUs), capacity_(capacity) {}

  // The answer kept for the key, if any and still alive.
  const Answer* find(std::string_view esme, std::string_view key, uint64_t nowUs);
  // Keeps the answer under the key (a key kept already stays as it was).
  void put(std::string_view esme, std::string_view key, Answer answer, uint64_t nowUs);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;  // esme "\n" key
    uint64_t atUs = 0;
    Answer answer;
  };
  void expire(uint64_t nowUs);
  static std::string idOf(std::string_view esme, std::string_view key);

  uint64_t lifetimeUs_;
  size_t capacity_;
  std::list<Entry> entries_;  // oldest first
  NameMap<std::list<Entry>::iterator> byId_;
};

}  // namespace messaging
