/*
 * Tests DeliverSMProcessor by feeding it deliver_sm bodies through a RelayEnv. Each test reads the
 * deliver_sm_resp from the SMSC socket, pops queued bodies per ESME, and checks counters,
 * warnings, and log and audit lines. The fixture shares one environment and processor, and the
 * receipt-matching table builds a fresh pair for each case so mappings do not leak between cases.
 * The last test runs UpstreamRelayHandler inside a real SMPPUpstream against a FakeSMSC, pumping
 * the upstream loop until each expected effect appears.
 */
#include "upstream/deliver_processing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "config_test_util.h"
#include "fake_smsc.h"
#include "deliver_processing_test_util.h"
#include "submit_order_test_util.h"
#include "upstream/smpp_upstream.h"

namespace {

using namespace relaytest;
using namespace std::string_literals;

class DeliverProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.ok()); }

  // A null session means the environment's default upstream session.
  void deliver(uint32_t sequence, const Bytes& body, UpstreamSession* session = nullptr) {
    processor.processDeliverSM(session ? *session : env.upstream, sequence, body.data(),
                               static_cast<uint32_t>(body.size()));
  }
  // The next PDU the SMSC receives, whole.
  Bytes nextAtSMSC() {
    // Returns the whole wire PDU, header included, or empty when nothing could be read.
    PDU pdu;
    if (!readPDU(env.smscFd, pdu)) return {};
    return pdu.wire;
  }
  static Bytes plainResp(uint32_t sequence) {
    // Status 0 with a single NUL body (the empty message_id) is the answer given when there is no
    // echo TLV.
    return wirePDU(SMPP::DELIVER_SM_RESP, 0, sequence, {0});
  }
  Bytes popFor(const std::string& esme) {
    DeliverSMQueue::Body body;
    // Returns empty when nothing is queued for esme, so a comparison with a real body fails.
    if (!env.queue.pop(esme, body)) return {};
    return body;
  }
  void setNumbers(std::initializer_list<std::pair<const char*, const char*>> numbers) {
    // Replaces the whole table under configLock, then bumps the generation. The processor reads
    // the configuration snapshot, so the next MO sees the change.
    std::lock_guard<std::mutex> lock(env.config.configLock);
    env.config.numberToESME.clear();
    for (const auto& [number, esme] : numbers) env.config.numberToESME[number] = esme;
    env.config.touchGeneration();  // committed, as the REST API does
  }
  static DeliverSMSpec mo(const std::string& text, const std::string& destination) {
    // Only the text and the destination are set; every other field keeps the spec default, which
    // is not a receipt.
    DeliverSMSpec s;
    s.shortMessage = bytesOf(text);
    s.destination = destination;
    return s;
  }

  RelayEnv env;
  // Declared after env so that env's members exist when the processor is constructed.
  DeliverSMProcessor processor{env.tracker, env.queue, env.config, env.metrics, env.clock};
};

// Every way a receipt finds its ESME, each on fresh components.
TEST(DeliverReceiptMatchingTest, EveryWay) {
  struct Case {
    const char* name;
    std::function<void(RelayEnv&)> prepare;
    std::string text;
    Bytes tlvs;
    uint8_t esmClass;
    uint8_t bindOffset;  // the receipt arrives on smscid + this
    const char* esme;    // nullptr: parked
  };
  // The first bind of target smscA. Setting bindOffset to 1 puts the receipt on another bind of
  // the same target, and the mapping is still found.
  const uint64_t base = upstream::smscidBase("smscA", 0, false);
  auto mapped = [base](const char* id, const char* esme) {
    return [=](RelayEnv& e) { e.tracker.addMessageIDMapping(base, id, esme); };
  };
  Bytes receiptedId;
  // The trailing NUL is dropped when the id is read. The noErr text is incomplete, so "T-9" can
  // only come from this TLV.
  appendTLV(receiptedId, SMPP::kTagReceiptedMessageId, bytesOf("T-9"s + '\0'));
  const std::string noErr =
      "id:ignored sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:DELIVRD";
  // 6699 decimal is 0x1A2B, which finds the lower-case mapping "1a2b" but not "1A2B". With no
  // mapping, the target's ESME is tried, then the default system id, and otherwise the receipt is
  // parked.
  const Case cases[] = {
      {"exact id from the text", mapped("ABC123", "esme1"), receiptText("ABC123"), {}, 0x04, 0, "esme1"},
      {"receipted_message_id when the text has no err part", mapped("T-9", "esme1"), noErr,
       receiptedId, 0x04, 0, "esme1"},
      {"decimal id finds its hexadecimal form", mapped("1a2b", "esme1"), receiptText("6699"), {},
       0x04, 0, "esme1"},
      {"upper-case hexadecimal does not match", mapped("1A2B", "esme1"), receiptText("6699"), {},
       0x04, 0, nullptr},
      {"another bind of the same target", mapped("ABC123", "esme1"), receiptText("ABC123"), {},
       0x04, 1, "esme1"},
      {"target's fallback ESME",
       [base](RelayEnv& e) { e.tracker.setTargetESME("esme2", Tracker::targetKeyOf(base)); },
       receiptText("nobody"), {}, 0x04, 0, "esme2"},
      {"default system id",
       [](RelayEnv& e) { e.tracker.setDefaultSystemID("esmeD"); }, receiptText("nobody"), {},
       0x04, 0, "esmeD"},
      {"intermediate notification is a receipt", mapped("ABC123", "esme1"), receiptText("ABC123"),
       {}, 0x20, 0, "esme1"},
      {"unknown id is parked", [](RelayEnv&) {}, receiptText("nobody"), {}, 0x04, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayEnv env;
    ASSERT_TRUE(env.ok());
    DeliverSMProcessor processor{env.tracker, env.queue, env.config, env.metrics, env.clock};
    c.prepare(env);
    env.upstream.smscid = base + c.bindOffset;
    DeliverSMSpec spec = receiptSpec(c.text, c.esmClass);
    spec.tlvs = c.tlvs;
    const Bytes body = encodeDeliverSM(spec);
    processor.processDeliverSM(env.upstream, 77, body.data(), static_cast<uint32_t>(body.size()));

    // Every case is answered with status 0 and a plain body at sequence 77, whether the receipt
    // was routed or parked.
    PDU resp;
    ASSERT_TRUE(readPDU(env.smscFd, resp));
    EXPECT_EQ(resp.wire, wirePDU(SMPP::DELIVER_SM_RESP, 0, 77, {0}));
    EXPECT_EQ(env.counter("smppDeliverSMTotal"), 1u);
    EXPECT_EQ(env.counter("smppDeliverSMDLR"), 1u);
    EXPECT_EQ(env.counter(R"(smppDeliverSMDLR_SMSC{smsc="smscA"})"), 1u);
    EXPECT_EQ(env.counter("smppDeliverSMMOTotal"), 0u);
    if (c.esme != nullptr) {
      DeliverSMQueue::Body queued;
      ASSERT_TRUE(env.queue.pop(c.esme, queued));
      // The queued body must be byte-for-byte the received one.
      EXPECT_EQ(queued, body);  // exactly as received
      EXPECT_EQ(env.queue.parkedCount(), 0u);
      const std::string esme = c.esme;
      EXPECT_EQ(env.counter("smppDeliverSM_ESME{esme=\"" + esme + "\"}"), 1u);
      EXPECT_EQ(env.counter("smppDeliverSM{esme=\"" + esme + "\",smsc=\"smscA\"}"), 1u);
      EXPECT_EQ(env.counter("smppDLRMessageIDUnknown"), 0u);
    } else {
      // A parked receipt is in no ESME queue, and the unknown-id counter rises both globally and
      // for the SMSC.
      EXPECT_EQ(env.queue.totalSize(), 0u);
      EXPECT_EQ(env.queue.parkedCount(), 1u);
      EXPECT_EQ(env.counter("smppDLRMessageIDUnknown"), 1u);
      EXPECT_EQ(env.counter(R"(smppDLRMessageIDUnknown_SMSC{smsc="smscA"})"), 1u);
    }
  }
}

// The mapping serves only the first receipt. The identical second one finds no owner and is
// parked, and both are still answered in order.
TEST_F(DeliverProcessingTest, ASecondReceiptForTheSameIdIsParked) {
  env.tracker.addMessageIDMapping(env.smscid(), "R1", "esme1");
  const Bytes body = encodeDeliverSM(receiptSpec(receiptText("R1")));
  deliver(1, body);
  deliver(2, body);
  EXPECT_EQ(nextAtSMSC(), plainResp(1));
  EXPECT_EQ(nextAtSMSC(), plainResp(2));
  EXPECT_EQ(env.queue.size("esme1"), 1u);
  EXPECT_EQ(env.queue.parkedCount(), 1u);
}

// A receipt that arrives before its submit_sm_resp is parked. When the relay later learns the
// message id "early", it logs FOUND and moves the parked receipt into esme1's queue.
TEST_F(DeliverProcessingTest, ReceiptBeforeItsAnswerIsParkedThenFound) {
  SubmitRespRelay relay{env.tracker, env.queue, env.metrics};
  relay.setAnswerPost(env.answers);
  const Bytes receipt = encodeDeliverSM(receiptSpec(receiptText("early")));
  deliver(5, receipt);
  EXPECT_EQ(nextAtSMSC(), plainResp(5));
  ASSERT_EQ(env.queue.parkedCount(), 1u);

  // Records an in-flight submission, so the upstream answer with sequence 500 maps back to the
  // ESME's sequence 9, as the relayed PDU below shows.
  env.submitted(9, 500, env.esme);
  const Bytes answer = bytesOf("early"s + '\0');
  testing::internal::CaptureStdout();
  relay.processSubmitSMResp(env.upstream, 500, 0, answer.data(), static_cast<uint32_t>(answer.size()));
  // Relayed answers leave only at flush, so this must come before reading the ESME socket.
  relay.flushAnswers();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FOUND " + std::to_string(env.smscid()) + " early"), std::string::npos);
  EXPECT_EQ(env.queue.parkedCount(), 0u);
  PDU relayed;
  ASSERT_TRUE(readPDU(env.esmeFd, relayed));
  EXPECT_EQ(relayed.wire, wirePDU(SMPP::SUBMIT_SM_RESP, 0, 9, answer));
  // The early receipt is not lost: it now waits in its ESME's queue.
  DeliverSMQueue::Body queued;
  ASSERT_TRUE(env.queue.pop("esme1", queued));
  EXPECT_EQ(queued, receipt);
}

TEST_F(DeliverProcessingTest, MORouting) {
  // "+44" and "(" do not compile as patterns. "+44" still routes as an exact number, and neither
  // ever matches as a pattern.
  setNumbers({{"12345", "esmeExact"},
              {"KEYWORD", "esmeText"},
              {"^4477[0-9]+$", "esmePattern"},
              {"4478.*", "esmeEarlierPattern"},
              {"447800000001", "esmeExactBeatsPattern"},
              {"STOP.*", "esmeStop"},
              {"+44", "esmeInvalidPattern"},
              {"(", "esmeBroken"}});
  struct Case {
    const char* name;
    DeliverSMSpec spec;
    const char* esme;  // nullptr: no route
  };
  auto ucs2 = [](const std::string& ascii) {
    Bytes out;
    for (char ch : ascii) {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(ch));
    }
    return out;
  };
  DeliverSMSpec ucs2Keyword = mo("", "99999");
  ucs2Keyword.dataCoding = 8;
  ucs2Keyword.shortMessage = ucs2("KEYWORD");
  DeliverSMSpec udhKeyword = mo("", "99999");
  udhKeyword.esmClass = 0x40;
  udhKeyword.shortMessage = {5, 0, 3, 7, 2, 1, 'K', 'E', 'Y', 'W', 'O', 'R', 'D'};
  DeliverSMSpec latinKeyword = mo("", "99999");
  latinKeyword.dataCoding = 3;  // not UCS-2: the octets are the text
  latinKeyword.shortMessage = bytesOf("KEYWORD");
  // Text is tried before the destination, and exact numbers before patterns. A pattern must match
  // the whole key, so "x447712345" fails "^4477[0-9]+$".
  const Case cases[] = {
      {"text equal to a number goes before the destination", mo("KEYWORD", "12345"), "esmeText"},
      {"destination when the text matches nothing", mo("hello", "12345"), "esmeExact"},
      {"empty text goes by destination", mo("", "12345"), "esmeExact"},
      {"destination by pattern", mo("hello", "447712345"), "esmePattern"},
      {"patterns match the whole key", mo("hello", "x447712345"), nullptr},
      {"exact number before an earlier pattern", mo("hello", "447800000001"), "esmeExactBeatsPattern"},
      {"pattern in table order", mo("hello", "447899"), "esmeEarlierPattern"},
      {"text by pattern", mo("STOP ALL", "12345"), "esmeStop"},
      {"UCS-2 text", ucs2Keyword, "esmeText"},
      {"text after its user data header", udhKeyword, "esmeText"},
      {"number that is no valid pattern is still exact", mo("hi", "+44"), "esmeInvalidPattern"},
      {"invalid pattern never matches", mo("hi", "+4477"), nullptr},
      {"other data coding keeps the octets", latinKeyword, "esmeText"},
      {"no route", mo("hello", "99999"), nullptr},
  };
  uint32_t sequence = 0;
  uint64_t unrouted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = encodeDeliverSM(c.spec);
    deliver(++sequence, body);
    EXPECT_EQ(nextAtSMSC(), plainResp(sequence));
    if (c.esme != nullptr) {
      EXPECT_EQ(popFor(c.esme), body);
    } else {
      ++unrouted;
    }
    // The queue is emptied after each case, which proves that no MO went to an unexpected ESME.
    EXPECT_EQ(env.queue.totalSize(), 0u);
    EXPECT_EQ(env.counter("smppDeliverSMMOUnknownESME"), unrouted);
  }
  EXPECT_EQ(env.counter("smppDeliverSMMOTotal"), sequence);
  EXPECT_EQ(env.counter(R"(smppDeliverSMMO_SMSC{smsc="smscA"})"), sequence);
  EXPECT_EQ(env.counter(R"(smppDeliverSMMOUnknownESME_SMSC{smsc="smscA"})"), unrouted);
  // esmeText is reached four times: by plain text, UCS-2, text after a header, and a non-UCS-2
  // coding.
  EXPECT_EQ(env.counter(R"(smppDeliverSMMO_ESME{esme="esmeText"})"), 4u);
  EXPECT_EQ(env.counter(R"(smppDeliverSMMO{esme="esmeText",smsc="smscA"})"), 4u);
  EXPECT_EQ(env.counter("smppDeliverSMDLR"), 0u);

  // Each unusable pattern is reported once, however often it is tried.
  size_t reported = 0;
  // Only the two uncompilable numbers are warned about, each once across all the cases that try
  // them.
  for (const auto& line : configtest::warnings()) {
    reported += line.find("is used as an exact number only") != std::string::npos;
  }
  EXPECT_EQ(reported, 2u);

  // A change of the table is seen by the next MO.
  setNumbers({{"99999", "esmeNew"}});
  const Bytes body = encodeDeliverSM(mo("hello", "99999"));
  deliver(++sequence, body);
  EXPECT_EQ(nextAtSMSC(), plainResp(sequence));
  EXPECT_EQ(popFor("esmeNew"), body);
}

// Only the first 0x1801 TLV is echoed, even after another TLV or with an empty value. An unrouted
// MO gets the plain answer even when it carries the tag.
TEST_F(DeliverProcessingTest, ResponseEchoesTheMOCorrelationTag) {
  setNumbers({{"12345", "esme1"}});
  struct Case {
    const char* name;
    std::string destination;
    Bytes tlvs;
    Bytes respBody;
  };
  Bytes four;
  appendTLV(four, 0x1801, {0xDE, 0xAD, 0xBE, 0xEF});
  Bytes twoEchoes = four;
  appendTLV(twoEchoes, 0x1801, {1});
  Bytes otherFirst;
  appendTLV(otherFirst, 0x0427, {2});
  appendTLV(otherFirst, 0x1801, {});
  const Bytes nine = {0, 0x18, 0x01, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF};
  const Case cases[] = {
      {"four-octet value, 9-octet body", "12345", four, nine},
      {"the first echo tag only", "12345", twoEchoes, nine},
      {"empty value behind another TLV", "12345", otherFirst, {0, 0x18, 0x01, 0, 0}},
      {"no echo tag", "12345", {}, {0}},
      {"unrouted MO: plain answer", "99999", four, {0}},
  };
  uint32_t sequence = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverSMSpec spec = mo("hi", c.destination);
    spec.tlvs = c.tlvs;
    deliver(++sequence, encodeDeliverSM(spec));
    EXPECT_EQ(nextAtSMSC(), wirePDU(SMPP::DELIVER_SM_RESP, 0, sequence, c.respBody));
  }
  // Receipts never echo.
  env.tracker.addMessageIDMapping(env.smscid(), "E1", "esme1");
  DeliverSMSpec receipt = receiptSpec(receiptText("E1"));
  receipt.tlvs = four;
  deliver(++sequence, encodeDeliverSM(receipt));
  EXPECT_EQ(nextAtSMSC(), plainResp(sequence));
}

// Bodies that fail to decode count toward the total, but not toward the receipt or MO counters,
// and get no answer. The next answer read must therefore be sequence 62.
TEST_F(DeliverProcessingTest, UndecodableBodyIsNotAnswered) {
  const Bytes broken = {'x', 'y', 'z'};
  deliver(60, broken);
  deliver(61, {});
  EXPECT_EQ(env.counter("smppDeliverSMTotal"), 2u);
  EXPECT_EQ(env.counter("smppDeliverSMDLR") + env.counter("smppDeliverSMMOTotal"), 0u);
  // The next answer the SMSC reads is the one for a good PDU sent after.
  deliver(62, encodeDeliverSM(mo("hi", "none")));
  EXPECT_EQ(nextAtSMSC(), plainResp(62));
  // The SEVERE line names the session id and the sequence of the first broken body.
  const std::string expected =
      "SMPPUpstream::processDeliverSM deliver_sm PARSE ISSUE session=" +
      std::to_string(env.upstream.id()) + " seqno=60";
  bool logged = false;
  for (const auto& line : configtest::logLines("SEVERE")) logged |= line == expected;
  EXPECT_TRUE(logged);
}

TEST_F(DeliverProcessingTest, ResponseSendFailureIsCounted) {
  // With the session dead, sending the answers fails for both the MO and the receipt. Each failure
  // is counted globally and for the SMSC.
  env.upstream.markDead();
  deliver(70, encodeDeliverSM(mo("hi", "none")));
  env.tracker.setDefaultSystemID("esmeD");
  deliver(71, encodeDeliverSM(receiptSpec(receiptText("x"))));
  EXPECT_EQ(env.counter("sockets_smpp_UP_DeliverSMResp_sendFail"), 2u);
  EXPECT_EQ(env.counter(R"(sockets_smpp_UP_DeliverSMResp_sendFail_SMSC{smsc="smscA"})"), 2u);
  // The receipt was still routed.
  EXPECT_EQ(env.queue.size("esmeD"), 1u);
}

TEST_F(DeliverProcessingTest, MOAuditLines) {
  setNumbers({{"12345", "esme1"}});
  // Closing the audit log before and after gives a fresh file and makes sure both lines are
  // written before it is read.
  closeAuditLog();
  auditEnabled = true;
  DeliverSMSpec routed = mo("hi", "12345");
  routed.sourceTon = 5;
  routed.sourceNpi = 0;
  routed.source = "Bank";
  deliver(1, encodeDeliverSM(routed));
  deliver(2, encodeDeliverSM(mo("hi", "777")));
  auditEnabled = false;
  closeAuditLog();
  const std::string audit = testsupport::readFile("audit.log");
  // The addresses appear as [ton.npi]address. An unrouted MO shows empty parentheses and the
  // spec's default source.
  EXPECT_NE(audit.find("(nil) SMPPUpstream::processDeliverSM esmeSystemID=(esme1) [5.0]Bank>[1.1]12345 smsc=smscA\n"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("(nil) SMPPUpstream::processDeliverSM esmeSystemID=() [1.1]447700900001>[1.1]777 smsc=smscA\n"),
            std::string::npos)
      << audit;
}

// The whole road through the real upstream manager and the fake SMSC: a
// submission's answer reaches the ESME session, and the SMSC's receipt for
// it is queued for the ESME and acknowledged.
TEST(UpstreamRelayHandlerTest, SubmissionAnswerAndReceiptThroughTheUpstreamManager) {
  using namespace std::chrono_literals;
  RelayEnv env;
  ASSERT_TRUE(env.ok());
  testsupport::FakeSMSC smsc;
  ASSERT_TRUE(smsc.ok());
  // With this prefix the fake SMSC answers the first submission with message id "m1", which the
  // receipt below refers to.
  smsc.setMessageIdPrefix("m");
  {
    std::lock_guard<std::mutex> lock(env.config.configLock);
    TargetEntry t;
    t.name = "smscB";
    t.host = "127.0.0.1";
    t.port = static_cast<uint32_t>(smsc.port());
    t.bindQty = 1;
    t.systemId = "router";
    t.password = "secret";
    t.weight = 1;
    SharedTargetSet set;
    set.id = "ts1";
    set.name = "ts1";
    set.submitsEnabled = true;
    set.targets = {t};
    // One shared target set with a single bind to the fake SMSC, so forward must pick that bind.
    env.config.confSharedTargetSets["ts1"] = set;
  }
  UpstreamRelayHandler handler(env.tracker, env.queue, env.config, env.metrics, env.clock);
  handler.setDownstreamAnswers(env.answers);
  SMPPUpstream up(env.clock, env.config, env.metrics, env.tracker);
  up.setPDUHandler(&handler);
  up.initUpstream();
  const uint64_t smscid = upstream::smscidBase("smscB", 0, false);
  // Pumps the upstream loop for at most five seconds until cond holds; false means it timed out.
  auto runUntil = [&](const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool activity = false;
      up.upstreamRun(activity);
      if (cond()) return true;
    }
    return false;
  };
  // Waits until the bind's state is at least 2 before submitting.
  ASSERT_TRUE(runUntil([&] { return up.sessionBindState(smscid) >= 2; }));

  ASSERT_EQ(up.forward(ordertest::makeOrder("ts1", 33, env.esme->id(), "447700900123", "esme1",
                                            "esme1")),
            smscid);

  // The answer leaves for the downstream side at the end of the pass that
  // takes the bind's in-flight entry.
  ASSERT_TRUE(runUntil([&] { return env.metrics.gaugeValue("sysTracker_submitSMMap_size") == 0; }));
  PDU relayed;
  ASSERT_TRUE(readPDU(env.esmeFd, relayed));
  EXPECT_EQ(relayed.wire, wirePDU(SMPP::SUBMIT_SM_RESP, 0, 33, bytesOf("m1"s + '\0')));

  // The receipt for "m1" arrives with sequence 900 and esm_class 0x04. It must be queued for esme1
  // and answered with status 0 and a plain body.
  ASSERT_TRUE(smsc.sendDeliverSM(0, 900, receiptText("m1"), 0x04));
  ASSERT_TRUE(runUntil([&] { return env.queue.size("esme1") == 1; }));
  EXPECT_TRUE(smsc.waitFor([](const std::vector<testsupport::FakeSMSC::Received>& got) {
    for (const auto& r : got) {
      if (r.commandId == SMPP::DELIVER_SM_RESP && r.sequence == 900 && r.commandStatus == 0 &&
          r.body == Bytes{0}) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(env.counter(R"(smppDeliverSM{esme="esme1",smsc="smscB"})"), 1u);
  EXPECT_EQ(env.counter(R"(smppSubmitSMResp_SMSC{smsc="smscB"})"), 1u);
}

}  // namespace
