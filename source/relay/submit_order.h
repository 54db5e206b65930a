// Submissions crossing from the loop that read them (the downstream loop, an
// ESME's submit_sm or data_sm) to the loop that owns the binds, which picks
// the bind, sends and keeps the one in-flight entry. The answer comes back
// as an OwedAnswer (relay/owed_answer.h): the SMSC's answer, or a refusal
// when no bind of the target set would take it.
//
//   downstream pass:  session -> orders.add() ... orders.flush()  (one post)
//   upstream:         inbox drains the batch -> each order is forwarded
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cdr/cdr_record.h"
#include "relay/inline_bytes.h"
#include "runtime/event_loop.h"
#include "runtime/name_hash.h"
#include "smpp/pdu_header.h"

// Names an order points to instead of copying them: kept for the process's
// life by the side that makes orders (a few ESMEs and target sets make all
// the traffic). Not thread-safe: one owner.
class NameTable {
 public:
  const std::string* intern(std::string_view name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.emplace(name).first;
    return &*it;
  }

 private:
  NameSet names_;
};

struct SubmitOrder {
  // Room for the body of a usual submission without a heap block.
  static constexpr size_t kInlineBody = 384;

  // Who asked, and what the answer is.
  uint64_t sessionId = 0;
  uint32_t sequence = 0;
  uint32_t responseCommandId = SMPP::SUBMIT_SM_RESP;
  const std::string* systemId = nullptr;   // the bound system_id: series label, audit
  const std::string* esmeKey = nullptr;    // the configuration key: owner of the receipt
  const std::string* metricsLabel = nullptr;  // the esme label of the ESME's own series
  const std::string* targetSet = nullptr;  // where routing sent it

  // The parts of a concatenated message stick to the bind that took the
  // first part, so the SMSC can reassemble them.
  bool concatenated = false;
  uint64_t concatKey = 0;
  uint32_t totalParts = 0;

  // The charging record to open when it is sent, drafted where the
  // submission was read (null: none); the send adds the bind and sequence.
  std::unique_ptr<CDRRecord> cdr;

  // The submit_sm body as it goes upstream (sequence aside).
  void setBody(const uint8_t* body, size_t length) { body_.assign(body, length); }
  const uint8_t* body() const { return body_.data(); }
  uint32_t bodyLength() const { return static_cast<uint32_t>(body_.size()); }

 private:
  InlineBytes<kInlineBody> body_;
};

// The side that owns the binds (its LoopInbox), and what a pass collects
// for it. Without a destination nothing can be forwarded.
using SubmitPort = BatchPost<SubmitOrder>;
using OrderOutbox = Outbox<SubmitOrder>;
