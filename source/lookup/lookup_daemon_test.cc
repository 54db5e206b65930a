// The MSISDN lookup and ELI services in the real daemon, against HTTP
// services the tests run on loopback, driven by an ESME over SMPP.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "esme_client.h"
#include "http_service.h"
#include "test_support.h"

using namespace testsupport;
using Pdu = EsmeClient::Pdu;

namespace {

// SMPP command ids of submit_sm_resp and deliver_sm, matched against incoming PDUs.
constexpr uint32_t kSubmitSMResp = 0x80000004;
constexpr uint32_t kDeliverSM = 0x00000005;

// With the networks entry of lookupSection (mcc 234, mnc 15 -> network 7), this answer maps to
// network 7.
const char* kLookupAnswer =
    R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": "234"},)"
    R"( "operatorDetail": {"mobileNumberCode": "15"}}]})";

// libcurl write callback: appends each chunk to the string given as WRITEDATA and returns the full
// chunk size, since a smaller return makes libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The daemon in a fresh directory with one ESME "alice" (password "pw")
// whose submissions go to targetSet, and the given "lookup" / "eli"
// sections.
class Daemon {
 public:
  Daemon(const std::string& sections, const std::string& targetSet = "INTERNAL_SMSC_SIM") {
    // Both ports come from freePort and go into the written tandrel.conf: api.port serves /metrics
    // and smpp.port takes the ESMEs. sections is pasted just before the closing brace, so each
    // section string must begin with a comma.
    apiPort_ = freePort();
    smppPort_ = freePort();
    writeFile(dir_.file("tandrel.conf"),
              "{\"base\": {\"api.address\": \"127.0.0.1\", \"api.port\": " +
                  std::to_string(apiPort_) + ", \"smpp.port\": " + std::to_string(smppPort_) +
                  ", \"log.level\": \"FINE\", \"auth.client_id\": \"ops\", "
                  "\"auth.client_secret\": \"secret\"},"
                  " \"esme\": [{\"systemid\": \"alice\", \"password\": \"pw\", "
                  "\"sharedtargetsetid\": \"" +
                  targetSet + "\"}], \"targetsets\": []" + sections + "}\n");
    process_ = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, dir_.path());
    // Started means the SMPP port accepted a connection within eventually's wait; the tests assert
    // it and print the daemon's output otherwise.
    started_ = eventually([&] { return canConnect(smppPort_); });
  }
  ~Daemon() {
    // SIGTERM followed by an exit status of 0 is checked at every teardown, so each test also
    // checks a clean shutdown with whatever work it left outstanding.
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait(), 0) << process_->out();
  }
  bool started() const { return started_; }
  std::string out() const { return process_->out(); }
  const TempDir& dir() const { return dir_; }

  std::unique_ptr<EsmeClient> esme() {
    auto c = std::make_unique<EsmeClient>(smppPort_);
    // A nonzero bind status fails the test, but the client is still returned.
    EXPECT_EQ(c->bind("alice", "pw"), 0u);
    return c;
  }

  // The value of one series on /metrics; -1 when it is not there.
  long long metric(const std::string& series) const {
    std::string body;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(apiPort_) + "/metrics";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // The leading newline and trailing space make the name match only a whole series at the start
    // of a line, so "x" does not match "x_total"; atoll then reads the number after the space. A
    // failed fetch leaves body empty, which gives -1.
    std::string name = "\ntandrel_" + series + " ";
    size_t at = body.find(name);
    if (at == std::string::npos) return -1;
    return std::atoll(body.c_str() + at + name.size());
  }

  bool metricReaches(const std::string& series, long long value) const {
    // Polls until the series has the value, for counters that may change after the event the test
    // waited on.
    return eventually([&] { return metric(series) == value; });
  }

 private:
  TempDir dir_;
  int apiPort_ = 0, smppPort_ = 0;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

std::string lookupSection(const HttpService& service, const std::string& extra = "") {
  // The URL holds "{msisdn}" twice to show that only the first is replaced. extra is appended
  // after worker_count, so tests that repeat a member there rely on the later one taking effect.
  return ", \"lookup\": {\"enabled\": true, \"url\": \"" +
         service.url("/lookup/{msisdn}?again={msisdn}") +
         "\", \"worker_count\": 2, \"networks\": [{\"mcc\": 234, \"mnc\": 15, \"network\": 7}]" +
         extra + "}";
}

std::string eliSection(const HttpService& service, const std::string& extra = "") {
  // The token in auth_header is later checked to be absent from the daemon's output.
  return ", \"eli\": {\"enabled\": true, \"url\": \"" + service.url("/eli") +
         "\", \"auth_header\": \"Authorization: Bearer eli-token\", \"worker_count\": 2" + extra +
         "}";
}

// The submit_sm_resp of sequence, within limit.
bool responseTo(EsmeClient& esme, uint32_t sequence, Pdu& out,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Matches on command id and sequence together, so answers to other submissions do not satisfy
  // the wait.
  return esme.waitFor(
      [sequence](const Pdu& p) { return p.commandId == kSubmitSMResp && p.sequence == sequence; },
      out, limit);
}

// The destination number of an ELI request body.
std::string destinationIn(const std::string& body) {
  std::smatch m;
  // Finds the first destination_addr in the compact JSON body, which has no space after the colon;
  // when there is none the result is "", which matches no case.
  std::regex re("\"destination_addr\":\"([0-9]+)\"");
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

}  // namespace

TEST(LookupDaemon, MissAsksTheServiceAndTheNextSubmissionHitsTheCache) {
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    r.body = kLookupAnswer;
    return r;
  });
  // use_msisdn_cache is off, yet the test expects the second submission to be a cache hit. The
  // setting only skips the worker's own probe; it does not stop a submission from being answered
  // from the cache before anything is queued.
  Daemon daemon(lookupSection(service, ", \"use_msisdn_cache\": false"));
  ASSERT_TRUE(daemon.started()) << daemon.out();
  auto esme = daemon.esme();

  for (uint32_t seq : {2u, 3u}) {
    SCOPED_TRACE(seq);
    ASSERT_TRUE(esme->submit(seq, "447700900001"));
    Pdu resp;
    ASSERT_TRUE(responseTo(*esme, seq, resp)) << daemon.out();
    EXPECT_EQ(resp.status, 0u);
    // A message id of 64 characters shows that the submission was accepted.
    EXPECT_EQ(resp.firstCString().size(), 64u);
  }
  // Only the first "{msisdn}" is the number; the second submission never
  // reached the service.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/lookup/447700900001?again={msisdn}");
  EXPECT_EQ(daemon.metric("msisdnLookupCacheSize"), 1);
  EXPECT_EQ(daemon.metric("msisdnLookupRequests"), 1);
  // One request queued, one lookup performed with status 200, and one cache entry (447700900001 ->
  // 7).
  EXPECT_EQ(daemon.metric("msisdnLookupPerformed{result=\"200\"}"), 1);
  std::string out = daemon.out();
  EXPECT_NE(out.find("MSISDN lookup completed for transaction 1: network=7"), std::string::npos)
      << out;
  EXPECT_NE(out.find("MSISDN lookup cache hit for 447700900001: network=7"), std::string::npos);
}

TEST(LookupDaemon, FullQueueAnswers0x45AndTheQueuedOnesGoOn) {
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    r.body = kLookupAnswer;
    // 700 ms keeps the single worker busy long enough for the queue to fill.
    r.delay = std::chrono::milliseconds(700);
    return r;
  });
  // The repeated worker_count of 1 follows the 2 in lookupSection; the queue holds a single
  // request.
  Daemon daemon(lookupSection(service, ", \"worker_count\": 1, \"max_queue_size\": 1"));
  ASSERT_TRUE(daemon.started()) << daemon.out();
  auto esme = daemon.esme();
  ASSERT_TRUE(esme->submit(2, "447700900002"));
  // The only worker holds the first; the second waits in the queue.
  ASSERT_TRUE(service.waitForRequests(1));
  ASSERT_TRUE(esme->submit(3, "447700900003"));
  // Sequence 2 is with the worker and 3 fills the queue, so 4 is refused at once with status 0x45.
  ASSERT_TRUE(esme->submit(4, "447700900004"));
  Pdu resp;
  ASSERT_TRUE(responseTo(*esme, 4, resp));
  EXPECT_EQ(resp.status, 0x45u);
  // No other PDU has arrived yet, so the refusal came back without waiting for the 700 ms lookups.
  EXPECT_TRUE(esme->skipped().empty());  // answered before the others
  for (uint32_t seq : {2u, 3u}) {
    ASSERT_TRUE(responseTo(*esme, seq, resp));
    EXPECT_EQ(resp.status, 0u);
  }
  EXPECT_EQ(daemon.metric("msisdnLookupQueueFull"), 1);
  EXPECT_NE(daemon.out().find("MSISDN lookup failed for 447700900004"), std::string::npos);
}

// Each failure is one attempt; after the fifth the submission goes on.
TEST(LookupDaemon, FailingServicesCostFiveAttemptsThenTheSubmissionGoesOn) {
  struct Case {
    const char* name;
    HttpService::Response response;
    const char* extra;
    const char* counter;
    const char* logged;
  } cases[] = {
      {"500 without a body", {500, "", {}, {}, false}, "", "msisdnLookupPerformedFailure", ""},
      {"hangs", {200, "", {}, {}, true}, ", \"timeout_ms\": 150", "msisdnLookupPerformedFailure",
       "curl_easy_perform() failed: Timeout was reached"},
      {"404 with a body", {404, "{}", {}, {}, false}, "", "msisdnLookupPerformed{result=\"404\"}",
       ""},
      {"redirect", {302, "moved", {"Location: /elsewhere"}, {}, false}, "",
       "msisdnLookupPerformed{result=\"302\"}", ""},
  };
  // Each case gets a fresh service and daemon. The 500 with an empty body fails inside the client,
  // and the hang runs into timeout_ms 150. The 404 with "{}" completes but carries no network and
  // is not 2xx. The 302 body "moved" is not JSON and its status is not 2xx. Each of these is a
  // failed attempt and is retried until the fifth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpService service([&c](const HttpService::Request&) { return c.response; });
    Daemon daemon(lookupSection(service, c.extra));
    ASSERT_TRUE(daemon.started()) << daemon.out();
    auto esme = daemon.esme();
    ASSERT_TRUE(esme->submit(2, "447700900005"));
    Pdu resp;
    // 20 s rather than the default 10 s, to leave room for five attempts.
    ASSERT_TRUE(responseTo(*esme, 2, resp, std::chrono::seconds(20))) << daemon.out();
    EXPECT_EQ(resp.status, 0u);
    EXPECT_EQ(service.requestCount(), 5u);
    EXPECT_EQ(daemon.metric(c.counter), 5);
    // No attempt stored a network, so the cache stays empty.
    EXPECT_EQ(daemon.metric("msisdnLookupCacheSize"), 0);
    // An empty logged string is always found, so only the hanging case really checks the log.
    EXPECT_NE(daemon.out().find(c.logged), std::string::npos) << daemon.out();
  }
}

TEST(LookupDaemon, BadJSONWithA2xxIsAnAnswerWithoutNetwork) {
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    // The body is cut off mid-token, giving a JSON syntax error with a 200 status.
    r.body = "{\"status\": tru";
    return r;
  });
  Daemon daemon(lookupSection(service));
  ASSERT_TRUE(daemon.started()) << daemon.out();
  auto esme = daemon.esme();
  ASSERT_TRUE(esme->submit(2, "447700900006"));
  Pdu resp;
  ASSERT_TRUE(responseTo(*esme, 2, resp));
  EXPECT_EQ(resp.status, 0u);
  // A 2xx status with bad JSON counts as an answer, so there is no retry, and network 0 goes on
  // with the submission.
  EXPECT_EQ(service.requestCount(), 1u);
  std::string out = daemon.out();
  EXPECT_NE(out.find("WARNING MSISDNLookupMaster::processLookupHTTP Exception thrown JSON syntax "
                     "error at byte"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("MSISDN lookup completed for transaction 1: network=0"), std::string::npos);
}

TEST(ELIDaemon, AnswersDecideTheSubmission) {
  struct Case {
    const char* destination;
    const char* answer;
    uint32_t status;     // of the submit_sm_resp
    bool extended;       // carries TLV 0x001D
    const char* logged;  // "" for none
  } cases[] = {
      {"447700900010", R"({"action": "reject"})", 0x45, false, ""},
      {"447700900011", R"({"action": "reject", "cmdstatus": 88})", 88, false, ""},
      {"447700900012", R"({"action": "reject", "cmdstatus": 65624})", 0x58, true, ""},
      {"447700900013", R"({"action": "reject", "cmdstatus": "88"})", 0x45, false,
       "Answer member \"cmdstatus\" has the wrong type or range; taken as absent"},
      {"447700900014", R"({"action": "accept"})", 0, false, ""},
      {"447700900015", R"({})", 0, false, ""},
      {"447700900016", R"([1, 2])", 0, false, "Answer is not a JSON object"},
      {"447700900017", R"({"action": 5})", 0, false, "Answer member \"action\" has the wrong type"},
  };
  // The handler picks the answer by the destination in the request body. Among the cases,
  // cmdstatus 65624 is 0x10058: the expected status is 0x58 with the extended TLV present. A
  // string "88" is ignored and gives the same 0x45 as a plain reject.
  HttpService service([&cases](const HttpService::Request& request) {
    HttpService::Response r;
    std::string destination = destinationIn(request.body);
    for (const Case& c : cases) {
      if (destination == c.destination) r.body = c.answer;
    }
    return r;
  });
  Daemon daemon(eliSection(service));
  ASSERT_TRUE(daemon.started()) << daemon.out();
  auto esme = daemon.esme();
  // Sequences start at 11 and go up by one per case.
  uint32_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    ASSERT_TRUE(esme->submit(++seq, c.destination));
    Pdu resp;
    ASSERT_TRUE(responseTo(*esme, seq, resp)) << daemon.out();
    EXPECT_EQ(resp.status, c.status);
    const std::string body(resp.body.begin(), resp.body.end());
    // Looks for the two-octet tag 0x001D anywhere in the response body.
    EXPECT_EQ(body.find(std::string("\x00\x1d", 2)) != std::string::npos, c.extended);
    if (c.status == 0) {
      EXPECT_EQ(resp.firstCString().size(), 64u);
    } else if (!c.extended) {
      // A rejection without the TLV has an empty body, and so no message id.
      EXPECT_TRUE(resp.body.empty());
    }
    // An empty logged text always matches, so only the cases that name a message really check the
    // log.
    EXPECT_NE(daemon.out().find(c.logged), std::string::npos);
  }
  // The request: compact, members in byte order, the configured headers.
  auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  // The body must start exactly like this: members sorted by name, no spaces, ipaddr first.
  EXPECT_EQ(first.body.rfind("{\"ipaddr\":\"127.0.0.1\",\"submitsm\":{\"data_coding\":0,", 0), 0u)
      << first.body;
  // short_message is sent as an array of octet values. An absent schedule_delivery_time and an
  // empty TLV list are left out, while validity_period appears as a string.
  EXPECT_NE(first.body.find("\"short_message\":[104,101,108,108,111]"), std::string::npos);
  EXPECT_EQ(first.body.find("schedule_delivery_time"), std::string::npos);
  EXPECT_EQ(first.body.find("\"tlvs\""), std::string::npos);
  EXPECT_NE(first.body.find("\"validity_period\":\""), std::string::npos);
  EXPECT_NE(first.body.find("},\"systemid\":\"alice\",\"type\":0}"), std::string::npos);
  // The headers must appear in this sorted order: the Accept and Content-Type lines together with
  // the configured Authorization line.
  std::vector<std::string> expected = {"Accept: application/json",
                                       "Authorization: Bearer eli-token",
                                       "Content-Type: application/json"};
  std::vector<std::string> seen;
  for (const auto& h : first.headers) {
    for (const auto& e : expected) {
      if (h == e) seen.push_back(h);
    }
  }
  EXPECT_EQ(seen, expected);
  // The bearer token never appears in the daemon's output.
  EXPECT_EQ(daemon.out().find("eli-token"), std::string::npos);
}

TEST(ELIDaemon, RejectWithReceiptAnswersSuccessThenDeliversTheFailure) {
  struct Case {
    const char* answer;
    const char* stat;
    const char* err;
  } cases[] = {
      {R"({"action": "reject_dlr"})", "stat:UNDELIV", "err:000"},
      {R"({"action": "reject_dlr", "status": 3, "networkerror": 12})", "stat:EXPIRED", "err:012"},
      {R"({"action": "reject_dlr", "status": 300, "networkerror": -1})", "stat:UNDELIV", "err:000"},
  };
  // reject_dlr with neither status nor networkerror expects UNDELIV and err:000. status 3 with
  // networkerror 12 expects EXPIRED and err:012. The out-of-range values 300 and -1 fall back to
  // UNDELIV and 000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    HttpService service([&c](const HttpService::Request&) {
      HttpService::Response r;
      r.body = c.answer;
      return r;
    });
    Daemon daemon(eliSection(service));
    ASSERT_TRUE(daemon.started()) << daemon.out();
    auto esme = daemon.esme();
    ASSERT_TRUE(esme->submit(2, "447700900020", 1));
    Pdu resp;
    ASSERT_TRUE(responseTo(*esme, 2, resp)) << daemon.out();
    // reject_dlr answers the ESME with success and a 64-character alphanumeric id; the failure
    // arrives later in the receipt.
    EXPECT_EQ(resp.status, 0u);
    std::string id = resp.firstCString();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-zA-Z]{64}"))) << id;
    Pdu receipt;
    ASSERT_TRUE(esme->waitFor([](const Pdu& p) { return p.commandId == kDeliverSM; }, receipt));
    std::string text = receipt.shortMessage();
    // The receipt text starts with that same id followed by a space.
    EXPECT_EQ(text.rfind("id:" + id + " ", 0), 0u) << text;
    EXPECT_NE(text.find(c.stat), std::string::npos) << text;
    EXPECT_NE(text.find(c.err), std::string::npos) << text;
  }
}

TEST(ELIDaemon, SessionLeavingBeforeItsAnswerDropsTheAnswer) {
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    r.body = R"({"action": "reject"})";
    // 400 ms keeps both answers outstanding when the connection closes.
    r.delay = std::chrono::milliseconds(400);
    return r;
  });
  Daemon daemon(eliSection(service));
  ASSERT_TRUE(daemon.started()) << daemon.out();
  {
    auto esme = daemon.esme();
    ASSERT_TRUE(esme->submit(2, "447700900030"));
    ASSERT_TRUE(esme->submit(3, "447700900031"));
    ASSERT_TRUE(service.waitForRequests(1));
  }  // the connection closes with both answers outstanding
  // Both answers are counted as dropped instead of being sent on the closed connection. The count
  // is polled because it changes after the close.
  EXPECT_TRUE(daemon.metricReaches("eliAnswerDropped", 2)) << daemon.out();

  // An unbind ends the bind's parked submissions too: the unbind_resp is
  // all the ESME gets.
  auto leaving = daemon.esme();
  ASSERT_TRUE(leaving->submit(4, "447700900033"));
  // Requests 1 and 2 came from the closed session; waiting for the third shows this bind's
  // submission is parked before the unbind goes out.
  ASSERT_TRUE(service.waitForRequests(3));
  // Sends command 0x00000006 with sequence 5 and no body; the wait below is for 0x80000006, which
  // the comment above calls the unbind_resp.
  ASSERT_TRUE(leaving->sendPDU(0x00000006, 0, 5, {}));
  Pdu pdu;
  ASSERT_TRUE(leaving->waitFor([](const Pdu& p) { return p.commandId == 0x80000006; }, pdu));
  EXPECT_TRUE(daemon.metricReaches("eliAnswerDropped", 3)) << daemon.out();
  // 200 ms is long enough to show that no submit_sm_resp for 4 follows the unbind_resp.
  EXPECT_FALSE(responseTo(*leaving, 4, pdu, std::chrono::milliseconds(200)));

  // The daemon goes on serving everyone else.
  auto other = daemon.esme();
  ASSERT_TRUE(other->submit(7, "447700900032"));
  ASSERT_TRUE(responseTo(*other, 7, pdu));
  EXPECT_EQ(pdu.status, 0x45u);
  // No log line mentions an unknown transaction_id, so the dropped answers left nothing behind.
  EXPECT_EQ(daemon.out().find("unknown transaction_id"), std::string::npos);
}

// A submission waiting for its answer is routed with the settings of the
// moment it continues: here the ESME's target set changed through REST.
TEST(ELIDaemon, SettingsChangedThroughRESTWhileWaitingApplyWhenItContinues) {
  std::atomic<bool> release{false};
  HttpService service([&release](const HttpService::Request&) {
    HttpService::Response r;
    // Holds each answer until release is set, at most 1000 x 10 ms = 10 s.
    for (int i = 0; i < 1000 && !release.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.body = "{}";
    return r;
  });
  // Both sections point at the same service, so the ELI request comes first and the lookup second.
  // The initial target set "nowhere" is replaced while the first answer is held.
  Daemon daemon(eliSection(service) + lookupSection(service), "nowhere");
  ASSERT_TRUE(daemon.started()) << daemon.out();
  auto esme = daemon.esme();
  ASSERT_TRUE(esme->submit(2, "447700900040"));
  ASSERT_TRUE(service.waitForRequests(1));
  std::string out;
  // esmeModify runs the daemon executable in the same directory to change alice's target set, and
  // its output must say Success.
  ASSERT_EQ(runToExit(TANDREL_EXE, {"esmeModify", "alice", "INTERNAL_SMSC_SIM"},
                      daemon.dir().path(), &out),
            0);
  EXPECT_NE(out.find("Success"), std::string::npos) << out;
  release.store(true);
  Pdu resp;
  ASSERT_TRUE(responseTo(*esme, 2, resp)) << daemon.out();
  // Acceptance shows that the submission was routed with the new target set rather than "nowhere".
  EXPECT_EQ(resp.status, 0u);
  EXPECT_EQ(resp.firstCString().size(), 64u);
  // The accepted submission went through the lookup service as well.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The ELI answer "{}" accepts, and only then is the lookup made; its own "{}" answer carries no
  // network.
  EXPECT_EQ(requests[1].target, "/lookup/447700900040?again={msisdn}");
}

// An exchange in progress does not hold up shutdown: the workers are
// stopped and their transfers aborted before the process exits.
TEST(LookupDaemon, ShutdownDoesNotWaitForAHangingService) {
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    r.hang = true;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  {
    // 600000 ms is far beyond the 15 s allowed, so only the abort at shutdown can end the hanging
    // transfer.
    Daemon daemon(lookupSection(service, ", \"timeout_ms\": 600000"));
    ASSERT_TRUE(daemon.started()) << daemon.out();
    auto esme = daemon.esme();
    ASSERT_TRUE(esme->submit(2, "447700900050"));
    ASSERT_TRUE(service.waitForRequests(1));
  }  // SIGTERM, and the exit status is checked
  // The bound includes startup, so it is loose.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}
