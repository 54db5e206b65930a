/*
 * Checks the registry's full metric catalogue through its Prometheus rendering. After registerAll,
 * every catalogued family must appear as an exact HELP/TYPE block, with counters first, then
 * gauges, then rates. A second registerAll must zero registered series and keep labelled ones. The
 * standard Python prometheus_client parser must read a rendering that mixes labelled, unregistered
 * and rate samples. kCatalogue is the table the first and third tests compare against, so it must
 * change together with the registrations. A ManualClock fixes time, so every timestamp in the
 * rendering can be predicted exactly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics_registry.h"
#include "test_support.h"

namespace {

// One row of the expected catalogue. The first test rebuilds the exact rendered block from it, so
// every field must match the registration byte for byte.
struct Expected {
  const char* name;
  // Selects both the render section (see sectionOf) and the TYPE line. A "rate" row is still
  // expected with TYPE gauge.
  const char* kind;  // "counter", "gauge" or "rate"
  // When true, the bare series is only a placeholder: the block has HELP and TYPE but no
  // unlabelled sample line.
  bool labelled;
  // Compared verbatim with the registered help text, punctuation and wording included.
  const char* help;
};

// The catalogue as operators see it: name, kind, labelled flag, help text.
const Expected kCatalogue[] = {
    {"smppUpstreamBindAttemptTotal", "counter", false,
     "Number of bind attempts by the Tandrel."},
    {"smppUpstreamBindAttempt", "counter", true,
     "Number of bind attempts by the Tandrel, labelled by result (success, fail)."},
    {"smppDownstreamBindAttemptTotal", "counter", false,
     "Number of bind attempts to the Tandrel by downstream customers."},
    {"smppDownstreamBindAttempt", "counter", true,
     "Number of bind attempts to the Tandrel by downstream customers, labelled by result (success, false)."},
    {"downstreamSMPPSessions", "gauge", false,
     "Number of current SMPP sessions from downstream customers to the Tandrel."},
    {"upstreamSMPPSessions", "gauge", false,
     "Number of current SMPP sessions from the Tandrel to upstream targets."},
    {"upstreamSMPPSessions_SMSC", "gauge", true,
     "Number of current SMPP sessions from the Tandrel to upstream targets, labelled by target."},
    {"upstreamSMPPSessions_SMSC_Type", "gauge", true,
     "Number of current SMPP sessions from the Tandrel to upstream targets, labelled by target and bind type."},
    {"upstreamSMPPSessionsBound", "gauge", false,
     "Number of current SMPP sessions in bound state from the Tandrel to upstream targets."},
    {"upstreamSMPPSessionsBound_SMSC_Type", "gauge", true,
     "Number of current SMPP sessions in bound state from the Tandrel to upstream targets, labelled by target and bind type."},
    {"upstreamSMPPSessionsBound_SMSC", "gauge", true,
     "Number of current SMPP sessions in bound state from the Tandrel to upstream targets, labelled by target."},
    {"upstreamSMPPSessionsUnbound", "gauge", false,
     "Number of current SMPP sessions in unbound state from the Tandrel to upstream targets."},
    {"upstreamSMPPSessionsUnbound_SMSC", "gauge", true,
     "Number of current SMPP sessions in unbound state from the Tandrel to upstream targets, labelled by target."},
    {"upstreamSMPPSessionsUnbound_SMSC_Type", "gauge", true,
     "Number of current SMPP sessions in unbound state from the Tandrel to upstream targets, labelled by target and bind type."},
    {"smppSubmitSMResp", "counter", false,
     "Number of submit_sm_resp PDUs processed by the Tandrel (upstream to downstream)."},
    {"smppSubmitSMRespTotal", "counter", false,
     "Number of submit_sm_resp PDUs processed by the Tandrel (upstream to downstream)."},
    {"smppSubmitSMResp_SMSC", "counter", true,
     "Number of submit_sm_resp PDUs processed by the Tandrel (upstream to downstream), labelled by target."},
    {"smppSubmitSMRespRate", "rate", false,
     "Rate of submit_sm_resp PDUs per second processed by the Tandrel (from upstream)."},
    {"smppSubmitSMRespRate_SMSC_Total", "rate", false,
     "Rate of submit_sm_resp PDUs per second processed by the Tandrel (from upstream)."},
    {"smppSubmitSMRespRate_SMSC", "rate", true,
     "Rate of submit_sm_resp PDUs per second processed by the Tandrel (from upstream), labelled by target."},
    {"smppSubmitSMUnanswered", "counter", false,
     "Number of submissions answered by the Tandrel with status 0x08 (outcome unknown) because their upstream bind closed before the SMSC answered."},
    {"smppSubmitSMUnanswered_SMSC", "counter", true,
     "Number of submissions answered by the Tandrel with status 0x08 (outcome unknown) because their upstream bind closed before the SMSC answered, labelled by target."},
    {"smppSubmitSMRespRefused", "counter", false,
     "Number of submit_sm_resp PDUs from upstream targets that refused the submission (command status other than 0)."},
    {"smppSubmitSMRespRefused_SMSC", "counter", true,
     "Number of submit_sm_resp PDUs from upstream targets that refused the submission (command status other than 0), labelled by target."},
    {"smppSubmitSMTotal", "counter", false,
     "Number of submit_sm PDUs processed by the Tandrel (downstream to upstream)."},
    {"smppSubmitSM", "counter", true,
     "Number of submit_sm PDUs processed by the Tandrel (downstream to upstream), labelled by ESME and target."},
    {"smppSubmitSM_ESME", "counter", true,
     "Number of submit_sm PDUs processed by the Tandrel (downstream to upstream), labelled by ESME."},
    {"smppSubmitSM_SMSC", "counter", true,
     "Number of submit_sm PDUs processed by the Tandrel (downstream to upstream), labelled by target."},
    {"smppSubmitSM_SMSC_Bind", "counter", true,
     "Number of submit_sm PDUs processed by the Tandrel (downstream to upstream), labelled by target and bind instance."},
    {"smppSubmitSMRateTotal", "rate", false,
     "Rate of submit_sm PDUs per second processed by the Tandrel (from downstream)."},
    {"smppSubmitSMRate", "rate", true,
     "Rate of submit_sm PDUs per second processed by the Tandrel (from downstream), labelled by ESME and target."},
    {"smppSubmitSMRate_ESME", "rate", true,
     "Rate of submit_sm PDUs per second processed by the Tandrel (from downstream), labelled by ESME."},
    {"smppSubmitSMRate_SMSC", "rate", true,
     "Rate of submit_sm PDUs per second processed by the Tandrel (from downstream), labelled by target."},
    {"smppSubmitSMThrottle", "counter", false,
     "Number of throttled submit_sm due to TPS limit."},
    {"smppSubmitSMThrottle_ESME", "counter", true,
     "Number of throttled submit_sm due to TPS limit, labelled by ESME."},
    {"smppSubmitSMConcatenatedTotal", "counter", false,
     "Number of submit_sm PDUs processed by the Tandrel that are part of a concatenated message (downstream to upstream)."},
    {"smppSubmitSMConcatenated", "counter", false,
     "Number of submit_sm PDUs processed by the Tandrel that are part of a concatenated message (downstream to upstream)."},
    {"smppSubmitSMConcatenated_ESME", "counter", true,
     "Number of submit_sm PDUs processed by the Tandrel that are part of a concatenated message (downstream to upstream), labelled by ESME."},
    {"smppSubmitSMConcatenatedReset", "counter", false,
     "Number of submit_sm PDUs of concatenated message where SMSC tracking was reset due to target unavailability."},
    {"smppSubmitSMConcatenatedReset_ESME", "counter", true,
     "Number of submit_sm PDUs of concatenated message where SMSC tracking was reset due to target unavailability, labelled by ESME."},
    {"smppSubmitSMNoRoute", "counter", false,
     "Number of submit_sm PDUs that could not be routed by the Tandrel to upstream target."},
    {"smppSubmitSMNoRoute_ESME", "counter", true,
     "Number of submit_sm PDUs that could not be routed by the Tandrel to upstream target, labelled by ESME."},
    {"smppDeliverSMTotal", "counter", false,
     "Number of deliver_sm PDUs processed by the Tandrel (upstream to downstream)."},
    {"smppDeliverSM", "counter", true,
     "Number of deliver_sm PDUs processed by the Tandrel (upstream to downstream), labelled by ESME and target."},
    {"smppDeliverSM_ESME", "counter", true,
     "Number of deliver_sm PDUs processed by the Tandrel (upstream to downstream), labelled by ESME."},
    {"smppDeliverSM_SMSC", "counter", true,
     "Number of deliver_sm PDUs processed by the Tandrel (upstream to downstream), labelled by target."},
    {"smppDeliverSMRateTotal", "rate", false,
     "Rate of deliver_sm PDUs per second processed by the Tandrel (from upstream)."},
    {"smppDeliverSMRate", "rate", true,
     "Rate of deliver_sm PDUs per second processed by the Tandrel (from upstream), labelled by ESME and target."},
    {"smppDeliverSMRate_ESME", "rate", true,
     "Rate of deliver_sm PDUs per second processed by the Tandrel (from upstream), labelled by ESME."},
    {"smppDeliverSMRate_SMSC", "rate", true,
     "Rate of deliver_sm PDUs per second processed by the Tandrel (from upstream), labelled by target."},
    {"smppDeliverSMRespTotal", "counter", false,
     "Number of deliver_sm_resp PDUs processed by the Tandrel (downstream to upstream)."},
    {"smppDeliverSMResp", "counter", false,
     "Number of deliver_sm_resp PDUs processed by the Tandrel (downstream to upstream)."},
    {"smppDeliverSMResp_ESME", "counter", true,
     "Number of deliver_sm_resp PDUs processed by the Tandrel (downstream to upstream), labelled by ESME."},
    {"smppDeliverSMRespRate", "rate", false,
     "Rate of deliver_sm_resp PDUs per second processed by the Tandrel (from downstream)."},
    {"smppDeliverSMRespRate_ESME", "rate", true,
     "Rate of deliver_sm_resp PDUs per second processed by the Tandrel (from downstream), labelled by ESME."},
    {"smppDeliverSMDLR", "counter", false,
     "Number of DLRs processed by the Tandrel."},
    {"smppDeliverSMDLR_SMSC", "counter", true,
     "Number of DLRs processed by the Tandrel, labelled by target."},
    {"smppDeliverSMDLRRate", "rate", false,
     "Rate of deliver_sm DLR PDUs per second processed by the Tandrel (from upstream)."},
    {"smppDeliverSMDLRRate_SMSC", "rate", true,
     "Rate of deliver_sm DLR PDUs per second processed by the Tandrel (from upstream), labelled by target."},
    {"smppDeliverSMMOTotal", "counter", false,
     "Number of MO SMS processed by the Tandrel."},
    {"smppDeliverSMMO", "counter", true,
     "Number of MO SMS processed by the Tandrel, labelled by ESME and target."},
    {"smppDeliverSMMO_ESME", "counter", true,
     "Number of MO SMS processed by the Tandrel, labelled by ESME."},
    {"smppDeliverSMMO_SMSC", "counter", true,
     "Number of MO SMS processed by the Tandrel, labelled by target."},
    {"smppDeliverSMMORate", "rate", false,
     "Rate of deliver_sm MO PDUs per second processed by the Tandrel (from upstream)."},
    {"smppDeliverSMMORate_SMSC", "rate", true,
     "Rate of deliver_sm MO PDUs per second processed by the Tandrel (from upstream), labelled by target."},
    {"sockets_smpp_DN_DeliverSM_sendFail", "counter", false,
     "Number of deliver_sm PDUs that failed to send (to downstream)."},
    {"sockets_smpp_DN_DeliverSM_sendFail_ESME", "counter", true,
     "Number of deliver_sm PDUs that failed to send (to downstream), labelled by ESME."},
    {"sockets_smpp_DN_SubmitSMResp_sendFail", "counter", false,
     "Number of submit_sm_resp PDUs that failed to send (to downstream)."},
    {"sockets_smpp_DN_SubmitSMResp_sendFail_ESME", "counter", true,
     "Number of submit_sm_resp PDUs that failed to send (to downstream), labelled by ESME."},
    {"sockets_smpp_UP_SubmitSM_sendFail", "counter", false,
     "Number of submit_sm PDUs that failed to send (to upstream)."},
    {"sockets_smpp_UP_SubmitSM_sendFail_SMSC", "counter", true,
     "Number of submit_sm PDUs that failed to send (to upstream), labelled by target."},
    {"smppSubmitSMSendFail", "counter", false,
     "Number of submit_sm PDUs that failed to send (downstream to upstream)."},
    {"smppSubmitSMSendFail_SMSC", "counter", true,
     "Number of submit_sm PDUs that failed to send (downstream to upstream), labelled by target."},
    {"smppDLRMessageIDUnknown", "counter", false,
     "Number of DLRs received where message ID is unknown (from upstream)."},
    {"smppDLRMessageIDUnknown_SMSC", "counter", true,
     "Number of DLRs received where message ID is unknown (from upstream), labelled by target."},
    {"sockets_smpp_UP_DeliverSMResp_sendFail", "counter", false,
     "Number of deliver_sm_resp PDUs that failed to send (to upstream)."},
    {"sockets_smpp_UP_DeliverSMResp_sendFail_SMSC", "counter", true,
     "Number of deliver_sm_resp PDUs that failed to send (to upstream), labelled by target."},
    {"smppDeliverSMMOUnknownESME", "counter", false,
     "Number of MO SMS where ESME cannot be determined from destination address."},
    {"smppDeliverSMMOUnknownESME_SMSC", "counter", true,
     "Number of MO SMS where ESME cannot be determined from destination address, labelled by target."},
    {"smppDeliverSMSendFail", "counter", false,
     "Number of deliver_sm PDUs that failed to send (upstream to downstream)."},
    {"smppDeliverSMSendFail_ESME", "counter", true,
     "Number of deliver_sm PDUs that failed to send (upstream to downstream), labelled by ESME."},
    {"sysDeliverSMQueue_fifo_queue_size", "gauge", false,
     "Total number of DeliverSM PDUs queued for ESMEs."},
    {"sysTracker_messageIDMap_size", "gauge", false,
     "Total number of Tracker messageID map entries."},
    {"sysTracker_submitSMMap_size", "gauge", false,
     "Total number of Tracker submitSM map entries."},
    {"sysTracker_messageIDMap_expired", "counter", false,
     "Number of message ID map entries dropped after dlr.msgid_ttl without a receipt."},
    {"sysDeliverSMQueue_refused", "counter", false,
     "Number of DeliverSM PDUs refused because the ESME's queue held deliver.max_queue entries."},
    {"sysDeliverSMQueue_refused_ESME", "counter", true,
     "Number of DeliverSM PDUs refused because the ESME's queue was full, labelled by ESME."},
    {"sysDeliverSMQueue_expired", "counter", false,
     "Number of queued DeliverSM PDUs dropped after deliver.ttl."},
    {"sysDeliverSMQueue_parked_expired", "counter", false,
     "Number of parked receipts dropped after dlr.park_ttl without their message ID."},
    {"smppDeliverSMResend", "counter", false,
     "Number of DeliverSM PDUs sent again to an ESME after no or a retry answer."},
    {"smppDeliverSMRespRefused", "counter", false,
     "Number of DeliverSM PDUs dropped because the ESME answered with a permanent error."},
    {"stateRedisWriteTotal", "counter", false,
     "State writes Redis has answered (state.backend redis)."},
    {"stateRedisErrorTotal", "counter", false,
     "State writes that failed: Redis away, not answering in time, or refusing them; each is sent again."},
    {"stateRedisOutageTotal", "counter", false,
     "Outages of the Redis state store begun."},
    {"stateRedisOutageSeconds", "gauge", false,
     "Seconds the current outage of the Redis state store has lasted; 0 while Redis answers."},
    {"stateRedisWriteLatencyUs", "gauge", false,
     "The longest time from sending a state write to Redis's answer in the last second, in microseconds."},
    {"stateRedisPending", "gauge", false,
     "State writes recorded and not yet answered by Redis."},
    {"clusterQueueHandedOverTotal", "counter", false,
     "Queued deliver_sm moved to their ESME's shared stream because the ESME has no receiver bind on this instance."},
    {"clusterQueueTakenTotal", "counter", false,
     "Deliver_sm taken from an ESME's shared stream into this instance's queue."},
    {"clusterAdoptedTotal", "counter", false,
     "Queued deliver_sm and parked receipts of dead instances taken over by this one."},
    {"clusterInstances", "gauge", false,
     "Live instances of the cluster as this one last saw them, itself included."},
    {"clusterBindLeases", "gauge", false,
     "Binds of shared targets this instance holds the lease of."},
    {"clusterConfigVersion", "gauge", false,
     "Version of the cluster's shared configuration this instance has applied or published."},
    {"stateJournalCommitTotal", "counter", false,
     "Number of group commits (write and flush) of the state journal."},
    {"stateJournalRewriteTotal", "counter", false,
     "Number of state journal rewrites into a snapshot."},
    {"stateJournalWriteFail", "counter", false,
     "Number of failed state journal writes (retried; answers wait)."},
    {"stateJournalSize", "gauge", false,
     "Size of the state journal file in bytes."},
    {"sysSMPPCDR_cdrBatch_size", "gauge", false,
     "Total number of SMPPCDR cdrBatch queue entries."},
    {"sysSMPPCDR_cdrSpool_size", "gauge", false,
     "Number of CDRs in the spool, waiting to be stored again."},
    {"cdrWrite", "counter", false,
     "Number of CDRs written by the Tandrel, labelled by result (success, false)."},
    {"cdrWriteRate", "rate", false,
     "Rate of CDRs written by the Tandrel, labelled by result (success, false)."},
    {"msisdnLookupRequests", "counter", false,
     "Number of MSISDN lookups requested."},
    {"msisdnLookupQueueFull", "counter", false,
     "Number of MSISDN lookups that were rejected due to queue full."},
    {"msisdnLookupPerformed", "counter", true,
     "Number of MSISDN lookups that were performed, labelled by HTTP response code."},
    {"msisdnLookupPerformedFailure", "counter", false,
     "Number of MSISDN lookups that failed to be performed."},
    {"msisdnLookupQueueSize", "gauge", false,
     "Queue size for MSISDN lookups."},
    {"msisdnLookupWorkers", "gauge", false,
     "Number of MSISDN lookup workers."},
    {"msisdnLookupPerformRate", "rate", false,
     "Rate of MSISDN lookups being performed by the Tandrel."},
    {"msisdnLookupCacheSize", "gauge", false,
     "Size of MSISDN lookup cache."},
    {"msisdnLookupAnswerDropped", "counter", false,
     "Number of MSISDN lookup answers dropped because their session had closed."},
    {"eliAnswerDropped", "counter", false,
     "Number of ELI answers dropped because their session had closed."},
    {"webhookDelivered_ESME", "counter", true,
     "Number of webhook calls delivered (answered with a 2xx), labelled by ESME."},
    {"webhookFailed_ESME", "counter", true,
     "Number of webhook attempts that did not deliver (no answer, an error status or 410), labelled by ESME."},
    {"webhookRetried_ESME", "counter", true,
     "Number of webhook attempts scheduled again after a failed one, labelled by ESME."},
    {"webhookDead_ESME", "counter", true,
     "Number of webhook calls given up because their deadline passed before the receiver took them, labelled by ESME."},
    {"webhookQueue_ESME", "gauge", true,
     "Number of webhook calls waiting for delivery (queued, in flight or waiting for a retry), labelled by ESME."},
    {"webhookLatencyMs_ESME", "gauge", true,
     "Time from the creation of the last delivered webhook call to its delivery, in milliseconds, labelled by ESME."},
    {"webhookDeadTotal", "counter", false,
     "Number of webhook calls moved to the dead letters (listed by GET /webhooks/dead)."},
    {"webhookUnreadableTotal", "counter", false,
     "Number of queued webhook entries dropped because they could not be read."},
};
// The HELP and TYPE counts in every test compare against this size. Adding or removing a
// registration needs a new row and a new count here.
static_assert(std::size(kCatalogue) == 129);

// Fixed start time in microseconds. Its millisecond value, 1700000000000, is the stamp on counters
// and gauges rendered before the clock moves.
constexpr uint64_t kStartUs = 1700000000000000ULL;

// Maps a row to its render section: 0 for counters, 1 for gauges, 2 for rates. Any kind other than
// counter or gauge is taken as a rate.
int sectionOf(const Expected& e) {
  const std::string k = e.kind;
  return k == "counter" ? 0 : k == "gauge" ? 1 : 2;
}

// Counts occurrences of needle, restarting one byte after each match.
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Every registration shows as one family block: HELP, TYPE, the bare sample
// unless the metric is labelled, and the empty line; rates render as gauges
// stamped with the start of their (empty) previous window.
TEST(MetricsCatalogueTest, RegistersEveryMetricWithItsHelpTypeAndFlag) {
  // The clock is never advanced in this test, so every counter and gauge sample carries
  // kStartUs/1000 milliseconds.
  ManualClock clock(kStartUs);
  MetricsRegistry m(clock);
  m.registerAll();
  const std::string text = m.renderPrometheus();
  // Exactly one HELP line and one TYPE line per row; a duplicated or extra registration would
  // change these counts.
  EXPECT_EQ(countOf(text, "# HELP "), std::size(kCatalogue));
  EXPECT_EQ(countOf(text, "# TYPE "), std::size(kCatalogue));

  // Records where each row's block was found, so render order can be checked after the rows are
  // sorted by section and name.
  struct Placed {
    int section;
    std::string name;
    size_t pos;
  };
  std::vector<Placed> placed;
  for (const Expected& e : kCatalogue) {
    SCOPED_TRACE(e.name);
    const bool rate = sectionOf(e) == 2;
    // The rendering puts this prefix on the HELP line, the TYPE line and the sample.
    const std::string name = std::string("tandrel_") + e.name;
    // Registration resets a rate meter with its previous window starting one second before now.
    // That gives 1700000000000 - 1000 = 1699999999000 ms. Counters and gauges carry the render
    // time, 1700000000000 ms.
    const std::string stamp = std::to_string(rate ? kStartUs / 1000 - 1000 : kStartUs / 1000);
    // Rates are declared as gauges, since the text format has no rate type.
    std::string block = "# HELP " + name + " " + e.help + "\n# TYPE " + name + " " + (rate ? "gauge" : e.kind) + "\n";
    // An unlabelled metric shows its bare zero sample. A labelled one has no sample until a series
    // with labels exists.
    if (!e.labelled) block += name + " 0 " + stamp + "\n";
    // The closing empty line makes the find fail if any further sample line sits inside the
    // family.
    block += "\n";
    const size_t pos = text.find(block);
    // The expected block is printed on failure, so a mismatching help text or stamp shows up.
    ASSERT_NE(pos, std::string::npos) << block;
    placed.push_back({sectionOf(e), e.name, pos});
    // The bare series must also exist in the registry table that matches the row's kind.
    EXPECT_TRUE(sectionOf(e) == 0 ? m.hasCounter(e.name) : sectionOf(e) == 1 ? m.hasGauge(e.name) : m.hasRate(e.name));
  }
  // Counters, gauges, rates; byte-wise by name inside each.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    // This is the same order the rendering uses: section first, then name. A bare name has no
    // brace, so its base name is the whole name.
    return a.section != b.section ? a.section < b.section : a.name < b.name;
  });
  for (size_t i = 1; i < placed.size(); ++i) {
    // Each block must start after the previous one; a family out of order shows both names.
    EXPECT_LT(placed[i - 1].pos, placed[i].pos) << placed[i - 1].name << " / " << placed[i].name;
  }
}

// Registering twice must not duplicate families, must zero bare registered series, and must leave
// series created by events intact.
TEST(MetricsCatalogueTest, RegisterAllAgainKeepsLabelledSeriesAndZeroesRegisteredOnes) {
  ManualClock clock(kStartUs);
  MetricsRegistry m(clock);
  m.registerAll();
  // Raises a bare, registered counter, which the second registerAll must reset.
  m.addCounter("smppSubmitSMTotal", 4);
  // This labelled series exists only because of this event; no catalogue row names it, so
  // re-registering must not touch it.
  m.addCounter("smppSubmitSM_ESME{esme=\"a\"}", 2);
  m.registerAll();
  // registerCounter zeroes only the bare cell named by the row.
  EXPECT_EQ(m.counterValue("smppSubmitSMTotal"), 0u);
  EXPECT_EQ(m.counterValue("smppSubmitSM_ESME{esme=\"a\"}"), 2u);
  // Registering a second time replaces help texts rather than adding families.
  EXPECT_EQ(countOf(m.renderPrometheus(), "# HELP "), std::size(kCatalogue));
}

// Prints one line per family (name, type, sample count) and one per sample. Labels are sorted by
// key, the value is truncated to an integer, and the parser's seconds timestamp is turned back
// into milliseconds. The C++ side can then compare plain strings.
const char kParseScript[] = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1]) as f:
    text = f.read()
for fam in text_string_to_metric_families(text):
    print("family %s %s %d" % (fam.name, fam.type, len(fam.samples)))
    for s in fam.samples:
        labels = ",".join("%s=%s" % (k, s.labels[k]) for k in sorted(s.labels))
        print("sample %s {%s} %d %d" % (s.name, labels, int(s.value), round(s.timestamp * 1000)))
)";

// The rendering must be readable by the standard Prometheus text parser.
TEST(MetricsCatalogueTest, StandardPrometheusParserReadsTheRendering) {
  ManualClock clock(kStartUs);
  MetricsRegistry m(clock);
  m.registerAll();
  // Two labelled series of one base name must render as one family with two samples.
  m.addCounter("smppSubmitSM{esme=\"alpha\",smsc=\"t1\"}", 5);
  m.incrementCounter("smppSubmitSM{esme=\"beta\",smsc=\"t1\"}");
  // cdrWrite is registered unlabelled, so its bare zero sample stays beside this labelled one.
  m.addCounter("cdrWrite{result=\"success\"}", 3);
  // smppSubmitSMTotal is a bare counter, so it renders as a one-sample family with no labels.
  m.addCounter("smppSubmitSMTotal", 6);
  m.setGauge("upstreamSMPPSessions_SMSC_Type{smsc=\"t1\",type=\"tx\"}", 2);
  // Four events land in the meter window that began at kStartUs.
  m.addRate("smppSubmitSMRate_ESME{esme=\"alpha\"}", 4);
  // eliRequests and eliQueueSize have no registration. They render without HELP or TYPE, and the
  // parser reports them as unknown.
  m.incrementCounter("eliRequests");
  m.setGauge("eliQueueSize", 9);
  // After 1.5 s, counters and gauges are stamped with the new time. The window holding the four
  // events has closed and is shown with its own start.
  clock.advanceUs(1500000);
  // (1700000000000000 + 1500000) / 1000 = 1700000001500 ms.
  const std::string nowMs = std::to_string((kStartUs + 1500000) / 1000);
  // 1700000000000 ms, the start of the rate window that the render closes.
  const std::string startMs = std::to_string(kStartUs / 1000);

  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("metrics.txt"), m.renderPrometheus());
  testsupport::writeFile(dir.file("parse.py"), kParseScript);
  // Runs python3 from a fixed path with output and errors sent to files in the temporary
  // directory. The machine needs python3 with prometheus_client installed.
  const std::string cmd = "/usr/bin/python3 " + dir.file("parse.py") + " " + dir.file("metrics.txt") + " > " +
                          dir.file("out.txt") + " 2> " + dir.file("err.txt");
  const int status = std::system(cmd.c_str());
  // A crash or signal leaves WIFEXITED false, and the test stops before reading any output.
  ASSERT_TRUE(WIFEXITED(status));
  // A parse error makes the script exit non-zero; its stderr, usually the traceback, is shown.
  ASSERT_EQ(WEXITSTATUS(status), 0) << testsupport::readFile(dir.file("err.txt"));

  // Lines are matched by membership, so the order the parser yields families and samples does not
  // matter.
  std::set<std::string> lines;
  size_t typed = 0, families = 0;
  std::istringstream in(testsupport::readFile(dir.file("out.txt")));
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test.
    if (line.rfind("family ", 0) == 0) {
      ++families;
      // Every family whose type the parser could read counts as typed; unregistered families come
      // back as unknown.
      if (line.find(" unknown ") == std::string::npos) ++typed;
    }
    lines.insert(line);
  }
  // Each catalogued family keeps its TYPE even with no samples, such as the labelled, unused
  // smppUpstreamBindAttempt below.
  EXPECT_EQ(typed, std::size(kCatalogue));
  // The catalogue plus the two unregistered families created above.
  EXPECT_EQ(families, std::size(kCatalogue) + 2);

  // As these lines show, the parser reports counter samples with a _total suffix. Rate samples
  // carry startMs, while counters, gauges and unknowns carry nowMs.
  const std::string expected[] = {
      "family tandrel_smppSubmitSM counter 2",
      "sample tandrel_smppSubmitSM_total {esme=alpha,smsc=t1} 5 " + nowMs,
      "sample tandrel_smppSubmitSM_total {esme=beta,smsc=t1} 1 " + nowMs,
      "family tandrel_smppSubmitSMTotal counter 1",
      "sample tandrel_smppSubmitSMTotal_total {} 6 " + nowMs,
      "family tandrel_cdrWrite counter 2",
      "sample tandrel_cdrWrite_total {} 0 " + nowMs,
      "sample tandrel_cdrWrite_total {result=success} 3 " + nowMs,
      "family tandrel_smppUpstreamBindAttempt counter 0",
      "family tandrel_upstreamSMPPSessions_SMSC_Type gauge 1",
      "sample tandrel_upstreamSMPPSessions_SMSC_Type {smsc=t1,type=tx} 2 " + nowMs,
      "family tandrel_smppSubmitSMRate_ESME gauge 1",
      "sample tandrel_smppSubmitSMRate_ESME {esme=alpha} 4 " + startMs,
      "family tandrel_msisdnLookupPerformRate gauge 1",
      "sample tandrel_msisdnLookupPerformRate {} 0 " + startMs,
      "family tandrel_eliRequests unknown 1",
      "sample tandrel_eliRequests {} 1 " + nowMs,
      "family tandrel_eliQueueSize unknown 1",
      "sample tandrel_eliQueueSize {} 9 " + nowMs,
  };
  for (const std::string& e : expected) {
    SCOPED_TRACE(e);
    // Each expected line must appear exactly once; a missing sample, a wrong value or a wrong
    // stamp all fail here.
    EXPECT_EQ(lines.count(e), 1u);
  }
}

}  // namespace
