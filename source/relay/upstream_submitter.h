// What an ESME session needs from the upstream side to forward one
// submission: the weighted submit pool of a target set and the send that
// records the pairing in the tracker.
//
// The downstream session calls, for one submission:
//
//   int attempts = submitter.getSubmitPoolSize(targetSet);   // 0: no route
//   while (attempts-- > 0) {
//     uint64_t smscid = submitter.nextSMSC(targetSet);        // or a sticky one
//     if (submitter.sendSubmitSM(origin, smscid, submit, upstreamSeq, smscName)) break;
//   }
//
// The upstream implementation owns its pools and sessions; the calls come
// from the downstream loop thread (and later from the lookup continuations on
// that same thread), so every operation takes the upstream locks itself and
// must not call back into the downstream session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"

// Who sent a submission, as its in-flight entry keeps it until the answer.
struct SubmissionOrigin {
  std::string_view systemId;  // the bound system_id: the series' label
  std::string_view esmeKey;   // the configuration key: owner of the receipt
  uint64_t sessionId = 0;
  uint32_t sequence = 0;
  // What the ESME gets back when the SMSC answers: submit_sm_resp for a
  // submit_sm, data_sm_resp for a data_sm.
  uint32_t responseCommandId = SMPP::SUBMIT_SM_RESP;
};

class UpstreamSubmitter {
 public:
  virtual ~UpstreamSubmitter() = default;

  // Number of pool slots of the target set: each bind repeated as often as
  // its target's weight. 0 when the set has no pool, when its pool is empty,
  // or when the configured set does not take submissions ("submits_enabled"
  // false or the set is not configured). The caller makes at most this many
  // send attempts for one submission.
  virtual int32_t getSubmitPoolSize(std::string_view targetSet) = 0;

  // The bind at the front of the pool, which is then rotated to the back
  // (plain weighted round robin, no health check). 0 when there is no pool
  // or it is empty. Every call rotates, whether the send then works or not.
  virtual uint64_t nextSMSC(std::string_view targetSet) = 0;

  // Sends submit upstream on the bound transmitter/transceiver session of
  // smscid, after entering it in the bind's in-flight table, so the
  // submit_sm_resp finds its way back to origin. True when the PDU was
  // accepted for sending; upstreamSequence and smscName are set then. False
  // when no such bound session exists, the bind's own per-second limit is
  // reached, or the send failed: the caller tries the next pool slot. Never
  // answers the ESME itself.
  virtual bool sendSubmitSM(const SubmissionOrigin& origin, uint64_t smscid,
                            const SMPP::T_SubmitSM& submit, uint32_t& upstreamSequence,
                            std::string& smscName) = 0;
};

// The submitter of a process without upstream binds: every target set has
// an empty pool, so a submission to a real target set is answered 0x45 and
// counted as "no route". Used until the upstream side is wired in, and by
// tests that only exercise the simulator target set.
class NoUpstreamSubmitter final : public UpstreamSubmitter {
 public:
  int32_t getSubmitPoolSize(std::string_view) override { return 0; }
  uint64_t nextSMSC(std::string_view) override { return 0; }
  bool sendSubmitSM(const SubmissionOrigin&, uint64_t, const SMPP::T_SubmitSM&, uint32_t&,
                    std::string&) override {
    return false;
  }
};
