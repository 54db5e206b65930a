// One change to the durable state, as the services describe it to the
// store: a put or an erase of a message-id mapping, a deliver queue entry or
// a parked receipt. A store turns changes into its own form (journal
// records, or commands of a shared server) and hands them back the same way
// when it loads.
#pragma once

#include <cstdint>
#include <string_view>

enum class StateOp : uint8_t {
  MessageIDPut = 1,
  MessageIDErase = 2,
  QueuePut = 3,
  QueueErase = 4,
  ParkedPut = 5,
  ParkedErase = 6,
};

// The views point into memory the caller keeps alive for the call.
struct StateChange {
  StateOp op = StateOp::MessageIDPut;
  uint64_t key = 0;    // target key or entry id
  uint64_t timeUs = 0;
  std::string_view id;      // message id
  std::string_view esme;    // ESME key
  std::string_view body;    // deliver_sm body
};

// The erase of the message id `id` of target `targetKey`.
inline StateChange messageIDErase(uint64_t targetKey, std::string_view id) {
  StateChange change;
  change.op = StateOp::MessageIDErase;
  change.key = targetKey;
  change.id = id;
  return change;
}
