#include "upstream/submit_resp_relay.h"

#include <gtest/gtest.h>

#include <string>

#include "config_test_util.h"
#include "deliver_processing_test_util.h"
#include "state/journal_store.h"

namespace {

using namespace relaytest;
using namespace std::string_literals;

class SubmitRespRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok());
    relay.setAnswerPost(env.answers);
  }

  // What the upstream loop does with an answer it read: the read path
  // retires the request, the relay takes it, and the pass's end posts the
  // ESME's answer to the downstream side.
  void respond(uint32_t upstreamSequence, uint32_t status, const Bytes& body) {
    env.upstream.retireOutstanding(upstreamSequence);
    relay.processSubmitSMResp(env.upstream, upstreamSequence, status, body.data(),
                              static_cast<uint32_t>(body.size()));
    relay.flushAnswers();
  }
  void closeBind() {
    relay.processUnanswered(env.upstream, env.upstream.takeAllSubmissions());
    relay.flushAnswers();
  }
  // The next PDU the ESME receives, whole.
  Bytes nextAtESME() {
    PDU pdu;
    if (!readPDU(env.esmeFd, pdu)) return {};
    return pdu.wire;
  }
  // Proves that nothing reached the ESME before: an accepted response sent
  // now must be the very next PDU it reads.
  void expectNothingBefore(uint32_t marker) {
    env.submitted(marker, 9000 + marker, env.esme);
    respond(9000 + marker, 0, bytesOf("marker"s + '\0'));
    EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, marker, bytesOf("marker"s + '\0')));
  }

  RelayEnv env;
  SubmitRespRelay relay{env.tracker, env.queue, env.metrics};
};

TEST_F(SubmitRespRelayTest, RelaysAcceptedAndRefusedAnswersByteExact) {
  struct Case {
    const char* name;
    uint32_t status;
    Bytes smscBody;
    Bytes esmeBody;          // what the ESME must receive
    const char* trackedId;   // nullptr: nothing tracked
  };
  const std::string longId(64, '7');
  const Case cases[] = {
      {"accepted", 0, bytesOf("abc123"s + '\0'), bytesOf("abc123"s + '\0'), "abc123"},
      {"accepted, longest id", 0, bytesOf(longId + '\0'), bytesOf(longId + '\0'), longId.c_str()},
      {"accepted, empty body", 0, {}, {0}, ""},
      {"accepted, only the NUL", 0, {0}, {0}, ""},
      {"accepted, TLVs after the id", 0, {'i', 'd', 0, 0x04, 0x27, 0, 1, 2}, bytesOf("id"s + '\0'),
       "id"},
      {"accepted, id without its NUL", 0, bytesOf("xyz"), bytesOf("xy"s + '\0'), "xy"},
      {"refused", 0x45, {}, {}, nullptr},
      {"refused with an id is still relayed without one", 0x0B, bytesOf("ignored"s + '\0'), {},
       nullptr},
      {"refused, status above 16 bits passes unchanged", 0x00450058, {}, {}, nullptr},
  };
  uint32_t sequence = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++sequence;
    const size_t mapped = env.tracker.messageIDMapSize();
    env.submitted(sequence, sequence + 5000, env.esme);
    respond(sequence + 5000, c.status, c.smscBody);
    EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, c.status, sequence, c.esmeBody));
    EXPECT_EQ(env.upstream.submissionCount(), 0u);
    if (c.trackedId == nullptr) {
      EXPECT_EQ(env.tracker.messageIDMapSize(), mapped);
    } else {
      std::string owner;
      // The receipt's lookup: the exact id under this target.
      EXPECT_TRUE(env.tracker.getMessageIDMapping(env.smscid(), c.trackedId, owner));
      EXPECT_EQ(owner, "esme1");
    }
  }
  const uint64_t n = std::size(cases);
  EXPECT_EQ(env.counter("smppSubmitSMResp"), n);
  EXPECT_EQ(env.counter("smppSubmitSMRespTotal"), n);
  EXPECT_EQ(env.counter(R"(smppSubmitSMResp_SMSC{smsc="smscA"})"), n);
  EXPECT_EQ(env.counter("sockets_smpp_DN_SubmitSMResp_sendFail"), 0u);
}

TEST_F(SubmitRespRelayTest, DataSMIsAnsweredWithDataSMResp) {
  // The ESME sent a data_sm; upstream it went as submit_sm, and the answer
  // must come back as the response to what the ESME sent.
  env.submitted(21, 7021, env.esme, SMPP::DATA_SM_RESP);
  respond(7021, 0, bytesOf("d1"s + '\0'));
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::DATA_SM_RESP, 0, 21, bytesOf("d1"s + '\0')));
  env.submitted(22, 7022, env.esme, SMPP::DATA_SM_RESP);
  respond(7022, 0x45, {});
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::DATA_SM_RESP, 0x45, 22, {}));
}

TEST_F(SubmitRespRelayTest, UnansweredSubmissionsOfAClosingBindAreAnsweredOnceWithSystemError) {
  int goneFd = -1;
  auto gone = env.connectESME("esme2", goneFd);
  ASSERT_TRUE(gone);
  env.submitted(31, 8031, env.esme);
  env.submitted(32, 8032, env.esme, SMPP::DATA_SM_RESP);
  env.submitted(33, 8033, gone);
  // The ESME of the third left before its answer.
  gone.reset();
  ::close(goneFd);

  closeBind();
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0x08, 31, {}));
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::DATA_SM_RESP, 0x08, 32, {}));
  EXPECT_EQ(env.upstream.submissionCount(), 0u);
  EXPECT_EQ(env.counter("smppSubmitSMUnanswered"), 3u);
  EXPECT_EQ(env.counter(R"(smppSubmitSMUnanswered_SMSC{smsc="smscA"})"), 3u);
  // A late answer for one of them finds nothing: relayed once only.
  respond(8031, 0, bytesOf("late"s + '\0'));
  expectNothingBefore(5);
}

// A slow SMSC: of A, B and C it answers B at once, A after 31.5 s and C
// never. Every answer that comes before the bind's response time-out (60 s)
// is relayed once and its id recorded; C is answered 0x08 when the time-out
// closes the bind; nothing of the three is left behind.
TEST_F(SubmitRespRelayTest, LateAnswersBeforeTheResponseTimeOutAreRelayedAndTheRestAnsweredOnClose) {
  env.upstream.setResponseTimeoutS(60);
  env.submitted(1, 501, env.esme);  // A
  env.submitted(2, 502, env.esme);  // B
  env.submitted(3, 503, env.esme);  // C
  respond(502, 0, bytesOf("id-B"s + '\0'));
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, 2, bytesOf("id-B"s + '\0')));

  // The tracker's once-a-second expiry runs all along.
  for (int s = 0; s < 31; ++s) {
    env.clock.advanceUs(1000000);
    env.tracker.expire();
    ASSERT_FALSE(env.upstream.timedCheck()) << "closed after " << s + 1 << " s";
  }
  env.clock.advanceUs(500000);
  respond(501, 0, bytesOf("id-A"s + '\0'));
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, 1, bytesOf("id-A"s + '\0')));
  std::string owner;
  EXPECT_TRUE(env.tracker.getMessageIDMapping(env.smscid(), "id-A", owner));
  EXPECT_EQ(owner, "esme1");

  // C's time-out is measured from its own send: the bind closes just after
  // 60 s, not before.
  env.clock.advanceUs(28500000);
  EXPECT_FALSE(env.upstream.timedCheck());
  env.clock.advanceUs(1000001);
  EXPECT_TRUE(env.upstream.timedCheck());
  closeBind();
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0x08, 3, {}));
  EXPECT_EQ(env.upstream.submissionCount(), 0u);
  EXPECT_EQ(env.counter("smppSubmitSMUnanswered"), 1u);
}

// An answer the bind has no submission for (never sent, or answered
// already) relays nothing; the warning is followed by the bind's table on
// standard error, so an operator can see what it did hold.
TEST_F(SubmitRespRelayTest, AnswersWithoutTheirSubmissionRelayNothing) {
  env.submitted(2, 12, env.esme);  // in flight, answered below
  testing::internal::CaptureStderr();
  respond(11, 0, bytesOf("m1"s + '\0'));
  const std::string diagnosis = testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnosis.find("Linear scan confirms the exact pair is absent from submitSMMap.\n"
                           "submitSMMap dump (size: 1):\n"),
            std::string::npos)
      << diagnosis;
  char entry[160];
  snprintf(entry, sizeof entry,
           "  Key = {nextSMSC: 0x%llx, seqno_out: 12} -> {sessionid: %llu, seqno: 2, timestamp: %llu}\n",
           (unsigned long long)env.smscid(), (unsigned long long)env.esme->id(),
           (unsigned long long)env.clock.nowUs());
  EXPECT_NE(diagnosis.find(entry), std::string::npos) << diagnosis;
  EXPECT_EQ(env.upstream.submissionCount(), 1u);

  // The one in flight is relayed once; its answer again finds nothing.
  respond(12, 0, bytesOf("m2"s + '\0'));
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, 2, bytesOf("m2"s + '\0')));
  testing::internal::CaptureStderr();
  respond(12, 0, bytesOf("m2"s + '\0'));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("submitSMMap dump (size: 0):"),
            std::string::npos);
  expectNothingBefore(4);

  std::string owner;
  EXPECT_FALSE(env.tracker.getMessageIDMapping(env.smscid(), "m1", owner));
  const auto warnings = configtest::warnings();
  const std::string expected = "SMPPUpstream::processSubmitSMResp Unable to parse submit_sm_resp from upstream smscA " +
                               std::to_string(env.smscid());
  size_t unparsed = 0;
  for (const auto& line : warnings) unparsed += line == expected;
  EXPECT_EQ(unparsed, 2u);
  // Every response is counted, relayed or not.
  EXPECT_EQ(env.counter("smppSubmitSMResp"), 4u);
}

// The ESME disconnected between its submission and the SMSC's answer: the
// answer has nobody to go to and says so, but an accepted message's id is
// still recorded under the ESME's key, so its receipt waits in the ESME's
// queue for its next bind.
TEST_F(SubmitRespRelayTest, AnESMEGoneBeforeItsAnswerStillOwnsTheReceipt) {
  int peer = -1;
  auto gone = env.connectESME("esme2", peer);
  ASSERT_TRUE(gone);
  const uint64_t goneId = gone->id();
  env.submitted(1, 21, gone);
  gone.reset();
  respond(21, 0, bytesOf("g1"s + '\0'));
  EXPECT_EQ(env.upstream.submissionCount(), 0u);
  std::string owner;
  EXPECT_TRUE(env.tracker.getMessageIDMapping(env.smscid(), "g1", owner));
  EXPECT_EQ(owner, "esme2");
  const std::string unableToPass = "SMPPUpstream::processSubmitSMResp Unable to pass submit_sm_resp to ESME " +
                                   std::to_string(goneId) + " from upstream smscA " +
                                   std::to_string(env.smscid());
  bool logged = false;
  for (const auto& line : configtest::warnings()) logged |= line == unableToPass;
  EXPECT_TRUE(logged);
  ::close(peer);
}

TEST_F(SubmitRespRelayTest, SendFailuresAreCountedPerESME) {
  struct Case {
    const char* name;
    const char* systemId;
    uint32_t status;
    const char* series;
  };
  const Case cases[] = {
      {"accepted", "esme3", 0, R"(sockets_smpp_DN_SubmitSMResp_sendFail_ESME{esme="esme3"})"},
      {"refused", "esme3", 0x45, R"(sockets_smpp_DN_SubmitSMResp_sendFail_ESME{esme="esme3"})"},
      {"refused, no system id", "", 0x45,
       R"(sockets_smpp_DN_SubmitSMResp_sendFail_ESME{esme="**unknown**"})"},
  };
  uint32_t sequence = 30;
  uint64_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    auto session = env.connectESME(c.systemId, peer);
    ASSERT_TRUE(session);
    session->markDead();
    ++sequence;
    env.submitted(sequence, sequence, session);
    const uint64_t before = env.counter(c.series);
    respond(sequence, c.status, bytesOf("f"s + '\0'));
    EXPECT_EQ(env.counter(c.series), before + 1);
    EXPECT_EQ(env.counter("sockets_smpp_DN_SubmitSMResp_sendFail"), ++failures);
    ::close(peer);
  }
  // The id of an accepted answer is tracked even when its relay failed.
  std::string owner;
  EXPECT_TRUE(env.tracker.getMessageIDMapping(env.smscid(), "f", owner));
}

TEST_F(SubmitRespRelayTest, ParkedReceiptIsFoundByItsAnswer) {
  const Bytes receipt = encodeDeliverSM(receiptSpec(receiptText("p1")));
  env.queue.addUnknown(env.smscid(), "p1", receipt.data(), receipt.size(), env.clock.nowUs());
  env.queue.addUnknown(env.smscid(), "other", receipt.data(), receipt.size(), env.clock.nowUs());
  env.queue.addUnknown(env.smscid() + 0x100, "p1", receipt.data(), receipt.size(),
                       env.clock.nowUs());  // another target
  ASSERT_EQ(env.queue.parkedCount(), 3u);

  env.submitted(1, 41, env.esme);
  testing::internal::CaptureStdout();
  respond(41, 0, bytesOf("p1"s + '\0'));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FOUND " + std::to_string(env.smscid()) + " p1\n"), std::string::npos) << out;
  // Only the receipt of this target and id is let go, and it is queued for
  // the ESME the answer belongs to.
  EXPECT_EQ(env.queue.parkedCount(), 2u);
  EXPECT_EQ(env.queue.size("esme1"), 1u);
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, 1, bytesOf("p1"s + '\0')));

  // A refused answer never looks at parked receipts.
  env.submitted(2, 42, env.esme);
  respond(42, 0x45, bytesOf("other"s + '\0'));
  EXPECT_EQ(env.queue.parkedCount(), 2u);
}

// With a durable store, an accepted answer waits until its id mapping is on
// disk: the store says "durable up to N" and the answers up to N leave, in
// order; a refused answer promises nothing and leaves at once.
TEST_F(SubmitRespRelayTest, AcceptedAnswersWaitUntilTheirIdIsDurable) {
  JournalStateStore journal(env.dir.file("state.journal"), env.metrics);  // not started:
  env.tracker.setStateStore(journal);  // nothing becomes durable by itself
  env.submitted(1, 61, env.esme);
  env.submitted(2, 62, env.esme);
  env.submitted(3, 63, env.esme);
  respond(61, 0, bytesOf("d1"s + '\0'));
  respond(62, 0, bytesOf("d2"s + '\0'));
  respond(63, 0x45, {});
  // The refusal overtakes the two accepted answers before it.
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0x45, 3, {}));

  relay.releaseDurable(1);  // the first mapping's ticket
  relay.flushAnswers();
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, 1, bytesOf("d1"s + '\0')));
  relay.releaseDurable(2);
  relay.flushAnswers();
  EXPECT_EQ(nextAtESME(), wirePDU(SMPP::SUBMIT_SM_RESP, 0, 2, bytesOf("d2"s + '\0')));
  env.tracker.setStateStore(nullStateStore());
  expectNothingBefore(9);  // each went once
}

TEST_F(SubmitRespRelayTest, AuditLine) {
  closeAuditLog();
  auditEnabled = true;
  env.submitted(1, 51, env.esme);
  respond(51, 0x45, {});
  auditEnabled = false;
  closeAuditLog();
  char expected[160];
  snprintf(expected, sizeof expected,
           "SMPPUpstream::processSubmitSMResp esmeSession=%p sessionid=0x%llx seqno=51 cmdstatus=69",
           static_cast<const void*>(&env.upstream), (unsigned long long)env.smscid());
  const std::string audit = testsupport::readFile("audit.log");
  EXPECT_NE(audit.find(expected), std::string::npos) << audit;
}

TEST(SubmitRespMessageIdTest, Table) {
  struct Case {
    const char* name;
    Bytes body;
    std::string id;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"NUL only", {0}, ""},
      {"one octet without NUL", {'a'}, ""},
      {"id", {'a', 'b', 0}, "ab"},
      {"stops at the first NUL", {'a', 0, 'b', 0}, "a"},
      {"no NUL loses the last octet", {'a', 'b', 'c'}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submitRespMessageId(c.body.data(), static_cast<uint32_t>(c.body.size())), c.id);
  }
}

}  // namespace
