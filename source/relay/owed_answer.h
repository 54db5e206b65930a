// Answers that cross from the thread that learned them to the loop that owns
// the peer's session. Only a session's owner writes to its socket: the
// upstream loop learns an SMSC's answer to a submission but the downstream
// loop sends it to the ESME; the journal's commit thread learns that a
// change is on disk but the owner of the session sends the answer it held.
//
//   upstream pass:  relay -> outbox.add(answer)  ... outbox.flush()  (one post)
//   downstream:     inbox drains the batch -> deliverOwedAnswers(batch, ...)
//
// An answer names its session by id, never by pointer: the session may have
// closed by the time its owner reads the answer, and the owner is the only
// one who can tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics_registry.h"
#include "relay/inline_bytes.h"
#include "runtime/event_loop.h"

class SMPPSession;

// One response PDU owed to a peer. The body (a message id, a deliver_sm_resp
// with its TLVs) is kept inline up to kInlineBody octets, so the message
// path allocates nothing for it; a longer one (an SMSC that sends more than
// the protocol's 65-octet id) is kept whole on the heap.
struct OwedAnswer {
  static constexpr size_t kInlineBody = 72;

  uint64_t sessionId = 0;
  uint32_t sequence = 0;
  uint32_t commandId = 0;
  uint32_t status = 0;
  // The answer to a submission relayed from an SMSC: the bind it came from,
  // for the warning when the ESME is gone, and the ESME's key for the
  // count when the send fails. Both outlive the answer (the upstream
  // manager keeps them for the process's life).
  uint64_t smscid = 0;
  const char* smscName = nullptr;
  const std::string* esmeKey = nullptr;
  // Log "Unable to pass submit_sm_resp ..." when the session is gone.
  bool warnIfGone = false;
  // No bind of the target set took the submission (0x45): the session
  // counts it as a submission without a route.
  bool refused = false;

  void setBody(const uint8_t* body, size_t length) { body_.assign(body, length); }
  const uint8_t* body() const { return body_.data(); }
  uint32_t bodyLength() const { return static_cast<uint32_t>(body_.size()); }

 private:
  InlineBytes<kInlineBody> body_;
};

// The owner's side of the crossing (a loop's LoopInbox), and what a pass
// collects for it.
using AnswerPost = BatchPost<OwedAnswer>;
using AnswerOutbox = Outbox<OwedAnswer>;

// Answers that wait for their ticket to become durable, in ticket order
// (tickets only grow). Owned by the loop that owns the answers.
class HeldAnswers {
 public:
  // Holds answer until ticket is durable; false (nothing held) when it
  // already is, or when there is nothing to wait for (ticket 0).
  bool hold(uint64_t ticket, uint64_t durableTicket, const OwedAnswer& answer) {
    if (ticket == 0 || ticket <= durableTicket) return false;
    items_.emplace_back(ticket, answer);
    return true;
  }
  // Hands every answer whose ticket is at most durableTicket to out, oldest
  // first.
  template <typename Out>
  void release(uint64_t durableTicket, Out&& out) {
    while (head_ < items_.size() && items_[head_].first <= durableTicket) {
      out(items_[head_].second);
      ++head_;
    }
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ > 1024 && head_ * 2 > items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  size_t size() const { return items_.size() - head_; }

 private:
  std::vector<std::pair<uint64_t, OwedAnswer>> items_;
  size_t head_ = 0;
};

// The counters of answers the downstream owner could not send.
struct AnswerSendCounters {
  explicit AnswerSendCounters(MetricsRegistry& metrics);
  MetricsRegistry& metrics;
  CounterHandle submitRespSendFail;
};

// Sends each answer on the session sessionOf finds for it, on the owner's
// thread. A session that is gone gets nothing (with the warning when the
// answer asks for it); a submission's answer that cannot be sent is counted
// per ESME (when there are counters). The batch is left empty.
void deliverOwedAnswers(std::vector<OwedAnswer>& batch,
                        const std::function<SMPPSession*(uint64_t sessionId)>& sessionOf,
                        AnswerSendCounters* counters);
