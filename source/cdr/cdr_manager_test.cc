// The manager's record life cycle, batching, stale cleanup, and the spool
// against a real HTTP collector on loopback.
#include "cdr/cdr_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cdr/cdr_format.h"
#include "http_collector.h"
#include "sm_view_test_util.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Microseconds for the manual clock. In seconds this is 1700006400 + 3600 = 1700010000, the submit
// time the CSV checks expect while the clock has not moved.
constexpr uint64_t kStartUs = 1700006400ULL * 1000000ULL + 3600ULL * 1000000ULL;  // 2023-11-15T01:00Z
// Both bind ids are passed with the same SMSC name "smscA"; kSmscA2 equals kSmscA + 1, the value
// later receipt tests build inline.
constexpr uint64_t kSmscA = 0x1111100;
constexpr uint64_t kSmscA2 = 0x1111101;  // another bind of the same target

// Builds a submit_sm to dest from a fixed source, with a five-octet text and registered_delivery
// 1, wrapped so it can be passed where the manager takes a submission.
viewtest::Viewed submission(const std::string& dest) {
  SMPP::T_SubmitSM s;
  s.source_addr = "447700900001";
  s.destination_addr = dest;
  s.short_message = {'h', 'e', 'l', 'l', 'o'};
  s.registered_delivery = 1;
  return viewtest::Viewed(s);
}

// A manager started on its own loop thread over a fresh temporary directory. Members are built in
// declaration order, so dir, clock and metrics exist before the constructor body uses them. The 20
// to 100 ms retry bounds keep the spool tests short, and the one-second HTTP time-out is what the
// 1500 ms delay of the slow collector case exceeds.
struct ManagerEnv {
  explicit ManagerEnv(int mode, CDRSettings settings = {}) : metrics(clock), cdr(metrics, clock) {
    settings.directory = dir.path() + "/cdrs";
    settings.flushIntervalSeconds = 3600;  // the tests flush themselves
    settings.retryIntervalMinMs = 20;
    settings.retryIntervalMaxMs = 100;
    settings.httpTimeoutSeconds = 1;
    cdr.initialize(settings);
    cdr.setMode(mode);
    cdr.start(loop.loop());
  }
  // The one day file that every file-backed test reads.
  std::string csvPath() const { return dir.path() + "/cdrs/cdrs-20231115.csv"; }
  // The data lines of today's file, once it holds n of them.
  std::vector<std::string> waitForLines(size_t n) {
    std::vector<std::string> out;
    eventually([&] {
      out.clear();
      std::string text = fileExists(csvPath()) ? readFile(csvPath()) : "";
      // pos starts at the first newline, so the file's first line is never returned. The loop ends
      // when only a final newline remains, and a last line still without one is taken to its end
      // because substr clamps the npos-based length.
      size_t pos = text.find('\n');
      while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        out.push_back(text.substr(pos + 1, end - pos - 1));
        pos = end;
      }
      // More lines than n also end the wait. If ten seconds pass first, whatever was read last is
      // returned, and the callers' size checks fail.
      return out.size() >= n;
    }, 10s);
    return out;
  }
  uint64_t counter(const std::string& s) { return metrics.counterValue(s); }

  TempDir dir;
  ManualClock clock{kStartUs};
  MetricsRegistry metrics;
  SMPPCDRManager cdr;
  LoopThread loop{clock};  // stops before the manager goes: its timers use it
};

// Field n of a line, counting from 0, split on commas with no regard to quoting. For "a,b,c" and n
// = 1, the first comma at 1 gives start 2, and the next comma at 3 gives "b"; the last field runs
// to the line end.
std::string column(const std::string& line, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = line.find(',', start) + 1;
  return line.substr(start, line.find(',', start) - start);
}

}  // namespace

// Columns read here: 0 message id, 2 destination, 3, 5 and 7 the submit, answer and receipt times
// in seconds, 9 done date, 10 submit status, 13 delivery status, 16 ESME IP.
TEST(CDRManagerTest, CorrelateStoresOneRecordPerMessage) {
  ManagerEnv env(CDR_CORRELATE);
  env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, 1);
  env.cdr.createInitialCDR(submission("200"), "esme1", "10.0.0.1", "smscA", kSmscA, 2);
  env.cdr.createInitialCDR(submission("300"), "esme1", "10.0.0.1", "smscA", kSmscA2, 3);
  env.clock.advanceUs(1000000);
  env.cdr.updateCDRWithMessageID(kSmscA, 1, "m1");
  // The refusal's status 0x58 is stored in decimal as "88", and the record leaves the pending set
  // at once, which is why only two stay pending.
  env.cdr.updateCDRWithSubmitFail(kSmscA, 2, 0x58);
  env.cdr.updateCDRWithMessageID(kSmscA2, 3, "m3");
  EXPECT_EQ(env.cdr.pendingCount(), 2u);
  EXPECT_EQ(env.cdr.indexCount(), 2u);
  env.clock.advanceUs(1000000);
  // A receipt on another bind of the same target finds its record.
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA2, "smscA", "m1", 2, 0, "2311150100");
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA, "smscA", "m1", 2, 0, "2311150100");  // second: warns only
  env.cdr.flushBatch();
  auto lines = env.waitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  // The refusal first (queued at its answer), then the completed message.
  EXPECT_EQ(column(lines[0], 0), "");
  EXPECT_EQ(column(lines[0], 2), "200");
  EXPECT_EQ(column(lines[0], 10), "88");
  EXPECT_EQ(column(lines[1], 0), "m1");
  // Each time column is the clock in whole seconds at that step: 1700010000 at creation, plus one
  // at the answer, plus two at the receipt.
  EXPECT_EQ(column(lines[1], 3), "1700010000");
  EXPECT_EQ(column(lines[1], 5), "1700010001");
  EXPECT_EQ(column(lines[1], 7), "1700010002");
  EXPECT_EQ(column(lines[1], 9), "2311150100");
  EXPECT_EQ(column(lines[1], 13), "2");
  EXPECT_EQ(column(lines[1], 16), "10.0.0.1");
  EXPECT_EQ(env.cdr.pendingCount(), 1u);  // m3 waits for its receipt
  // The success counter counts records, two here, not batches.
  EXPECT_TRUE(eventually([&] { return env.counter("cdrWrite{result=\"success\"}") == 2; }));
}

// OPERATION stores the answer at once as a submit record, so nothing stays pending and nothing is
// indexed; the receipt and the MO are stored as separate records.
TEST(CDRManagerTest, OperationStoresTheAnswerAndEachReceiptSeparately) {
  ManagerEnv env(CDR_OPERATION);
  env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, 1);
  env.cdr.updateCDRWithMessageID(kSmscA, 1, "m1");
  EXPECT_EQ(env.cdr.pendingCount(), 0u);
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA, "smscA", "m1", 5, 11, "2311150100");
  env.cdr.createCDRMO("447700900002", "777", "esme1", kSmscA, "smscA", 3, 0, 0, 9);
  env.cdr.flushBatch();
  auto lines = env.waitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(column(lines[0], 0), "m1");
  // The answer time shows the unmoved clock, and a submit record leaves the receipt time column
  // empty.
  EXPECT_EQ(column(lines[0], 5), "1700010000");
  EXPECT_EQ(column(lines[0], 7), "");
  EXPECT_EQ(column(lines[1], 0), "m1");
  EXPECT_EQ(column(lines[1], 1), "");  // receipt: no submission columns
  EXPECT_EQ(column(lines[1], 13), "5");
  EXPECT_EQ(column(lines[1], 14), "11");
  // The receipt names the bind that delivered it: ids are unique only
  // within one SMSC.
  EXPECT_EQ(column(lines[1], 17), std::to_string(kSmscA));
  EXPECT_EQ(column(lines[1], 18), "smscA");
  EXPECT_EQ(column(lines[2], 0), "");  // MO: no message id
  EXPECT_EQ(column(lines[2], 2), "777");
  EXPECT_EQ(column(lines[2], 15), "esme1");
  EXPECT_EQ(env.cdr.indexCount(), 0u);
}

// Two SMSCs reuse one message id: each receipt record says which SMSC (and
// which of its binds) sent it, also when the receipt came before the answer.
TEST(CDRManagerTest, OperationReceiptsNameTheBindThatDeliveredThem) {
  constexpr uint64_t kSmscA1 = kSmscA + 1;  // the second bind of smscA
  constexpr uint64_t kSmscB = 0x2222200;
  ManagerEnv env(CDR_OPERATION);
  env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, 1);
  env.cdr.updateCDRWithMessageID(kSmscA, 1, "same");
  env.cdr.updateCDRWithDeliveryReceipt(kSmscB, "smscB", "same", 2, 0, "dB");  // before its answer
  env.cdr.createInitialCDR(submission("200"), "esme1", "10.0.0.1", "smscB", kSmscB, 2);
  env.cdr.updateCDRWithMessageID(kSmscB, 2, "same");
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA1, "smscA", "same", 2, 0, "dA");
  env.cdr.flushBatch();
  auto lines = env.waitForLines(4);
  ASSERT_EQ(lines.size(), 4u);
  std::map<std::string, std::pair<std::string, std::string>> receipts;  // done date -> smsc
  for (const std::string& line : lines) {
    // Only receipt lines carry a delivery status in column 13; the two submit lines are skipped,
    // and each receipt is keyed by its done date.
    if (column(line, 13).empty()) continue;
    receipts[column(line, 9)] = {column(line, 17), column(line, 18)};
  }
  ASSERT_EQ(receipts.size(), 2u);
  // dB arrived before smscB's answer and still names smscB, not smscA, although smscA answered
  // with the same id.
  EXPECT_EQ(receipts["dB"], std::make_pair(std::to_string(kSmscB), std::string("smscB")));
  EXPECT_EQ(receipts["dA"], std::make_pair(std::to_string(kSmscA1), std::string("smscA")));
}

// The SMSC's answer may be relayed before the downstream thread opened the
// record, and a receipt may come before the answer naming its id.
TEST(CDRManagerTest, AnswersThatOvertakeTheirRecordAreKept) {
  ManagerEnv env(CDR_CORRELATE);
  env.cdr.updateCDRWithMessageID(kSmscA, 7, "m7");
  env.cdr.createInitialCDR(submission("700"), "esme1", "10.0.0.1", "smscA", kSmscA, 7);
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA, "smscA", "m8", 2, 0, "d8");
  env.cdr.createInitialCDR(submission("800"), "esme1", "10.0.0.1", "smscA", kSmscA, 8);
  env.cdr.updateCDRWithMessageID(kSmscA, 8, "m8");
  env.cdr.updateCDRWithSubmitFail(kSmscA, 9, 0x45);
  env.cdr.createInitialCDR(submission("900"), "esme1", "10.0.0.1", "smscA", kSmscA, 9);
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA, "smscA", "m7", 2, 0, "d7");
  env.cdr.flushBatch();
  // Lines follow the moment each record completed. m8 completed when its answer met the waiting
  // receipt, 900 when its record met the waiting refusal (0x45, stored as 69), and m7 at its
  // receipt.
  auto lines = env.waitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(column(lines[0], 0), "m8");
  EXPECT_EQ(column(lines[0], 9), "d8");
  EXPECT_EQ(column(lines[1], 2), "900");
  EXPECT_EQ(column(lines[1], 10), "69");
  EXPECT_EQ(column(lines[2], 0), "m7");
  EXPECT_EQ(column(lines[2], 9), "d7");
  EXPECT_EQ(env.cdr.pendingCount(), 0u);
}

TEST(CDRManagerTest, StaleRecordsAreDroppedUnstored) {
  CDRSettings settings;
  settings.cleanupIntervalHours = 2;
  ManagerEnv env(CDR_CORRELATE, settings);
  env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, 1);
  env.cdr.updateCDRWithMessageID(kSmscA, 1, "m1");
  env.clock.advanceUs(3600ULL * 1000000ULL);
  env.cdr.createInitialCDR(submission("200"), "esme1", "10.0.0.1", "smscA", kSmscA, 2);
  env.cdr.updateCDRWithMessageID(kSmscA, 99, "never");  // an answer whose record never comes
  // Record 1 becomes 7201 s old, past the two-hour limit, while record 2 is 3601 s old and stays
  // pending.
  env.clock.advanceUs(3601ULL * 1000000ULL);
  env.cdr.cleanupStaleCDRs();
  EXPECT_EQ(env.cdr.pendingCount(), 1u);
  EXPECT_EQ(env.cdr.indexCount(), 0u);
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA, "smscA", "m1", 2, 0, "d");  // too late: warns
  env.cdr.flushBatch();
  // Shutdown stores neither the dropped record nor the one still waiting, so no day file appears.
  env.cdr.shutdown();
  EXPECT_FALSE(fileExists(env.csvPath()));
}

TEST(CDRManagerTest, AFullBatchGoesToTheWriterWithoutTheTimer) {
  CDRSettings settings;
  settings.batchSize = 3;
  // With a batch size of 3, the third submit record fills the batch. It is written although the
  // flush timer, set an hour out, never fires, and the batch gauge then reads 0.
  ManagerEnv env(CDR_OPERATION, settings);
  for (uint64_t i = 1; i <= 3; ++i) {
    env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, i);
    env.cdr.updateCDRWithMessageID(kSmscA, i, "m" + std::to_string(i));
  }
  EXPECT_EQ(env.waitForLines(3).size(), 3u);
  EXPECT_EQ(env.metrics.gaugeValue("sysSMPPCDR_cdrBatch_size"), 0u);
}

TEST(CDRManagerTest, NoneRecordsNothingAndShutdownStoresTheLastBatch) {
  {
    // CDR_NONE keeps nothing, so shutdown has no batch to store.
    ManagerEnv env(CDR_NONE);
    env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, 1);
    env.cdr.createCDRMO("1", "2", "esme1", kSmscA, "smscA", 1, 0, 0, 1);
    EXPECT_EQ(env.cdr.pendingCount(), 0u);
    env.cdr.shutdown();
    EXPECT_FALSE(fileExists(env.csvPath()));
  }
  // There is no flushBatch here: shutdown itself writes the MO waiting in the batch.
  ManagerEnv env(CDR_CORRELATE);
  env.cdr.createCDRMO("1", "2", "esme1", kSmscA, "smscA", 1, 0, 0, 1);
  env.cdr.shutdown();
  EXPECT_EQ(env.waitForLines(1).size(), 1u);
}

// ---------------------------------------------------------------------------
// HTTP backend and spool

namespace {

// Points the HTTP backend at the loopback collector. The auth setting is a whole header line, and
// the collector sees only its value.
CDRSettings httpSettings(const HttpCollector& collector) {
  CDRSettings s;
  s.httpBackend = true;
  s.httpEndpoint = collector.url();
  s.httpAuthHeader = "Authorization: Bearer t0k3n";
  return s;
}

// Queues n MOs with sources "src<first>" onward, then flushes them as one batch.
void queueMOs(SMPPCDRManager& cdr, int first, int n) {
  for (int i = first; i < first + n; ++i) {
    cdr.createCDRMO("src" + std::to_string(i), "777", "esme1", kSmscA, "smscA", 1, 0, 0, i);
  }
  cdr.flushBatch();
}

// Every record the collector accepted, batches de-duplicated by id.
std::vector<std::string> collected(const HttpCollector& c) {
  std::vector<std::string> out;
  std::set<std::string> ids;
  for (const auto& r : c.accepted()) {
    // Retries reuse a batch's id, so one batch can reach the collector more than once; only the
    // first copy of each id counts.
    if (!ids.insert(r.batchId).second) continue;
    for (const auto& o : nlohmann::json::parse(r.body)) out.push_back(o["sourceAddr"]);
  }
  return out;
}

}  // namespace

TEST(CDRManagerHttpTest, PostsEachBatchAsOneJSONArrayWithItsHeaders) {
  HttpCollector collector;
  ManagerEnv env(CDR_CORRELATE, httpSettings(collector));
  queueMOs(env.cdr, 1, 2);
  ASSERT_TRUE(eventually([&] { return collector.requests().size() == 1; }));
  // Both MOs travel in one request, with a 16-character batch id and a compact JSON array in queue
  // order.
  const auto r = collector.requests()[0];
  EXPECT_EQ(r.authHeader, "Bearer t0k3n");
  EXPECT_EQ(r.batchId.size(), 16u);
  nlohmann::json body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["sourceAddr"], "src1");
  EXPECT_EQ(body[1]["submitTimeISO8601"], "2023-11-15T01:00:00Z");
  EXPECT_EQ(r.body.find('\n'), std::string::npos);  // compact
  EXPECT_TRUE(eventually([&] { return env.counter("cdrWrite{result=\"success\"}") == 2; }));
}

TEST(CDRManagerHttpTest, OperationReceiptCarriesItsSMSC) {
  HttpCollector collector;
  ManagerEnv env(CDR_OPERATION, httpSettings(collector));
  env.cdr.createInitialCDR(submission("100"), "esme1", "10.0.0.1", "smscA", kSmscA, 1);
  env.cdr.updateCDRWithMessageID(kSmscA, 1, "m1");
  env.cdr.updateCDRWithDeliveryReceipt(kSmscA + 1, "smscA", "m1", 2, 0, "d1");
  env.cdr.flushBatch();
  ASSERT_TRUE(eventually([&] { return collector.accepted().size() == 1; }));
  nlohmann::json body = nlohmann::json::parse(collector.accepted()[0].body);
  // The submit record comes first and the receipt second. smscId is the delivering bind kSmscA +
  // 1, not the answering bind kSmscA.
  ASSERT_EQ(body.size(), 2u);
  const nlohmann::json& receipt = body[1];
  ASSERT_TRUE(receipt.contains("deliveryStatus"));
  EXPECT_EQ(receipt["messageId"], "m1");
  EXPECT_EQ(receipt["smscId"], kSmscA + 1);
  EXPECT_EQ(receipt["smscName"], "smscA");
}

// 500, refused connections, answers that are not HTTP and a collector
// slower than the time-out: the batches are spooled, retried oldest first
// under the same batch id, and arrive whole once the collector is back.
TEST(CDRManagerHttpTest, FailedBatchesAreSpooledAndArriveInOrderOnceTheCollectorIsBack) {
  // Each case names how the collector fails and how it recovers; each runs with its own collector
  // and manager.
  struct Case {
    const char* name;
    std::function<void(HttpCollector&)> fail;
    std::function<void(HttpCollector&)> recover;
  } cases[] = {
      {"500", [](HttpCollector& c) { c.setStatus(500); }, [](HttpCollector& c) { c.setStatus(200); }},
      {"down", [](HttpCollector& c) { c.down(); }, [](HttpCollector& c) { c.up(); }},
      {"garbage", [](HttpCollector& c) { c.setGarbage(true); },
       [](HttpCollector& c) { c.setGarbage(false); }},
      {"slow", [](HttpCollector& c) { c.setDelayMs(1500); }, [](HttpCollector& c) { c.setDelayMs(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCollector collector;
    ManagerEnv env(CDR_CORRELATE, httpSettings(collector));
    c.fail(collector);
    queueMOs(env.cdr, 1, 2);
    // spooledCount counts records: 2 for the first batch, and 3 once the one-record batch queues
    // behind it.
    ASSERT_TRUE(eventually([&] { return env.cdr.spooledCount() == 2; }));
    queueMOs(env.cdr, 3, 1);  // newer batches wait behind the spooled one
    ASSERT_TRUE(eventually([&] { return env.cdr.spooledCount() == 3; }));
    // The fail counter shows the two records of the failed batch; the batch queued behind it is
    // not counted as failed.
    EXPECT_EQ(env.counter("cdrWrite{result=\"fail\"}"), 2u);
    c.recover(collector);
    // The wider 15 s bound leaves room for retries that back off up to 100 ms and, in the slow
    // case, for waiting out the one-second time-out.
    ASSERT_TRUE(eventually([&] { return env.cdr.spooledCount() == 0; }, 15s));
    EXPECT_EQ(collected(collector), (std::vector<std::string>{"src1", "src2", "src3"}));
    EXPECT_EQ(env.counter("cdrWrite{result=\"success\"}"), 3u);
    EXPECT_EQ(env.metrics.gaugeValue("sysSMPPCDR_cdrSpool_size"), 0u);
  }
}

TEST(CDRManagerHttpTest, TheSpoolSurvivesARestart) {
  HttpCollector collector;
  // The collector is down from the start, so the first manager can only spool.
  collector.down();
  TempDir keep;
  CDRSettings settings = httpSettings(collector);
  std::string spoolDir;
  {
    ManagerEnv env(CDR_CORRELATE, settings);
    spoolDir = env.dir.path() + "/cdrs";
    queueMOs(env.cdr, 1, 2);
    ASSERT_TRUE(eventually([&] { return env.cdr.spooledCount() == 2; }));
    env.cdr.shutdown();
    // The spool directory is copied out before env and its temporary directory are destroyed at
    // the end of the block.
    ASSERT_EQ(system(("cp -r " + spoolDir + " " + keep.path() + "/").c_str()), 0);
  }
  collector.up();
  // A second manager is built by hand on the copied directory with the collector back up; it sends
  // the spooled batch after start, without any new record.
  ManualClock clock(kStartUs);
  MetricsRegistry metrics(clock);
  SMPPCDRManager cdr(metrics, clock);
  settings.directory = keep.path() + "/cdrs";
  settings.retryIntervalMinMs = 20;
  settings.httpTimeoutSeconds = 1;
  cdr.initialize(settings);
  cdr.setMode(CDR_CORRELATE);
  // Declared after cdr so that it is destroyed first, as in ManagerEnv.
  LoopThread loop(clock);
  cdr.start(loop.loop());
  ASSERT_TRUE(eventually([&] { return collector.accepted().size() == 1; }));
  EXPECT_EQ(collected(collector), (std::vector<std::string>{"src1", "src2"}));
  EXPECT_TRUE(eventually([&] { return cdr.spooledCount() == 0; }));
  cdr.shutdown();
  // Once every batch is stored, the spool file is cut to zero length but kept.
  EXPECT_EQ(readFile(keep.path() + "/cdrs/cdrs-spool.bin").size(), 0u);
}

TEST(CDRManagerHttpTest, AnEndpointThatDoesNotParseIsSpooled) {
  CDRSettings settings;
  settings.httpBackend = true;
  // An endpoint that cannot be parsed fails the send, and the batch is spooled like any other
  // failure.
  settings.httpEndpoint = "ht!tp://[nonsense";
  ManagerEnv env(CDR_CORRELATE, settings);
  queueMOs(env.cdr, 1, 1);
  EXPECT_TRUE(eventually([&] { return env.cdr.spooledCount() == 1; }));
}
