/*
 * Drives the SMPP server and client sessions over Unix stream socket pairs, with the test holding
 * the peer end and a ManualClock standing in for time. Helpers build raw PDUs as a header from
 * encodeHeader followed by a body, write them to the peer, and split whatever the session sends
 * back into header fields and bodies. RecordingSession overrides the server hooks so that each
 * call is logged as a string and its outcome is chosen by the message id or destination. Each case
 * can then check three things together: the answers on the wire, the hook trace and the bind
 * state. Tests call run() to make the session read and answer, timedCheck() to drive supervision,
 * and flushOutput() to drain buffered output, and the fixture moves into a fresh temporary
 * directory so that application.log can be inspected for each test.
 */
#include "smpp/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace SMPP;

namespace {

using Bytes = std::vector<uint8_t>;

// The length field encodeHeader writes covers header and body, as FramingLimits relies on when it
// rewrites it, so pdu(ENQUIRE_LINK, 5) is a bare 16-octet header. Status defaults to 0 because
// requests carry none.
Bytes pdu(uint32_t id, uint32_t seq, const Bytes& body = {}, uint32_t status = 0) {
  Bytes b(kHeaderLength);
  encodeHeader(b.data(), static_cast<uint32_t>(body.size()), id, status, seq);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// NUL-terminated octet string as SMPP bodies carry them; cstr("") is a single zero octet, which is
// how the tests express an empty field.
Bytes cstr(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Joins the pieces in order, so a body can be written as the sequence of its fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bindBody(const std::string& systemId, const std::string& password, uint8_t version) {
  // Fields follow the SMPP bind layout: system id, password, a fixed system type, then the version
  // octet, two zero octets and an empty final string. Leaving the version octet out is what the
  // "bind without interface_version" case tests.
  return cat({cstr(systemId), cstr(password), cstr("type"), Bytes{version, 0, 0}, cstr("")});
}

Bytes submitBody(const std::string& destination, const std::string& schedule = "") {
  // Fields in submit_sm order: empty service type, source "123", the destination, three zero flag
  // octets, the schedule time (empty by default), an empty validity period, then four zero octets
  // and a short message "hi" preceded by its length octet 2.
  return cat({cstr(""), Bytes{1, 1}, cstr("123"), Bytes{1, 1}, cstr(destination),
              Bytes{0, 0, 0}, cstr(schedule), cstr(""), Bytes{0, 0, 0, 0, 2, 'h', 'i'}});
}

Bytes dataBody(const std::string& destination) {
  // Same leading addresses as submitBody, but the body ends after three zero flag octets and
  // carries no message, which is enough for data_sm to decode.
  return cat({cstr(""), Bytes{1, 1}, cstr("123"), Bytes{1, 1}, cstr(destination), Bytes{0, 0, 0}});
}

// Header fields of one PDU as the peer saw them, plus the octets after the header; the length
// field is dropped because the body size implies it.
struct Received {
  uint32_t id, status, seq;
  Bytes body;
};

void writeAll(int fd, const Bytes& b) {
  // send can take only part of the buffer, so the loop resends from the offset until all is
  // written. MSG_NOSIGNAL turns a closed session end into an error rather than SIGPIPE. The ASSERT
  // returns only from writeAll, not from the calling test.
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<size_t>(n);
  }
}

// Everything the peer end holds right now (never waits).
Bytes readAvailable(int fd) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    // MSG_DONTWAIT makes an empty socket return -1 with EAGAIN instead of blocking, and end of
    // stream returns 0. Both end the loop, so a call reads up to 64 KiB at a time until nothing is
    // left.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Splits a byte stream into PDUs; a trailing partial PDU fails the test.
std::vector<Received> parse(const Bytes& stream) {
  std::vector<Received> out;
  size_t pos = 0;
  while (pos < stream.size()) {
    // Each EXPECT is paired with a break on the same condition, so a bad stream records a failure
    // and the indexing below never runs past the end. For example, a 20-octet stream holding one
    // bare header leaves 4 octets and fails with "cut header".
    EXPECT_GE(stream.size() - pos, kHeaderLength) << "cut header";
    if (stream.size() - pos < kHeaderLength) break;
    // The header is read at offsets 0, 4, 8 and 12 as length, command id, status and sequence, the
    // same order Received is filled in.
    uint32_t len = readU32(&stream[pos]);
    EXPECT_GE(len, kHeaderLength);
    EXPECT_LE(pos + len, stream.size()) << "cut PDU";
    if (len < kHeaderLength || pos + len > stream.size()) break;
    Received r{readU32(&stream[pos + 4]), readU32(&stream[pos + 8]), readU32(&stream[pos + 12]),
               Bytes(stream.begin() + pos + kHeaderLength, stream.begin() + pos + len)};
    out.push_back(std::move(r));
    // Advancing by the declared length is why a length below the header size must break above,
    // since otherwise the loop would never move forward.
    pos += len;
  }
  return out;
}

// Server session with hooks that record their calls.
class RecordingSession : public SMPPSessionServer {
 public:
  using SMPPSessionServer::SMPPSessionServer;
  using SMPPSession::setBindState;
  using SMPPSession::setInterfaceVersion;

  // Value handed back to the session as the bind verdict;
  // RefusedBindRefusesLaterBindsOfTheSameBurst sets it to 0 to get ESME_RBINDFAIL.
  int bindVerdict = 1;
  // Hook calls in the order they happened; joined turns them into the comma-separated string each
  // case compares against.
  std::vector<std::string> calls;

  int onBindAuthorisation(uint64_t, const std::string&, uint8_t version, const std::string& systemId,
                          const std::string& password, const std::string&, uint32_t commandId,
                          uint32_t) override {
    char v[8];
    // Two hex digits so version 0x34 reads "34" and 0x10 reads "10", while the command id goes in
    // as decimal, so bind_transmitter appears as "bind:2".
    snprintf(v, sizeof v, "%02x", version);
    calls.push_back("bind:" + std::to_string(commandId) + ":" + systemId + "/" + password + "/" + v);
    return bindVerdict;
  }
  void onUnbind() override { calls.push_back("unbind"); }
  bool onQuerySM(const std::string& messageId, QueryAnswer& a) override {
    calls.push_back("query:" + messageId);
    // The answer is filled even when the hook reports failure. The dispatch cases show it reaching
    // the wire only when true comes back: the "ok" case expects the message id, this date, state 2
    // and error 7, while any other id gets ESME_RQUERYFAIL with no body.
    a.finalDate = "2501011200000";
    a.messageState = 2;
    a.errorCode = 7;
    return messageId == "ok";
  }
  bool onCancelSM(const std::string& serviceType, const std::string& messageId) override {
    calls.push_back("cancel:" + serviceType + "/" + messageId);
    // Only message id "ok" is accepted; anything else makes the session answer ESME_RCANCELFAIL.
    return messageId == "ok";
  }
  void onSubmitRejected(const std::string& systemId) override {
    // The system id is empty in the dispatch cases because their sessions are put in a bind state
    // without binding, hence the expected "rejected:".
    calls.push_back("rejected:" + systemId);
  }
  // Destination "later" keeps the answer, "refuse" throttles, "firewall"
  // refuses with an extended status; anything else is accepted as "m1".
  int onSubmitSM(const std::string& systemId, const SMPP::SubmitView& submit, uint32_t commandId,
                 uint32_t, std::string& messageId, uint32_t& status,
                 std::vector<std::string>& entityResponses) override {
    const std::string_view destination = submit.sm.destination_addr;
    // Records the status the session passes in before the hook touches it; in every dispatch case
    // it arrives as 69.
    calls.push_back("submit:" + std::to_string(commandId) + ":" + systemId + ":" +
                    std::string(destination) + ":" + std::to_string(status));
    // Returning 2 keeps the answer back: the session sends nothing until
    // handleESMESubmitSMResponse is called for that sequence.
    if (destination == "later") return 2;
    if (destination == "refuse") {
      // A 0 return with a status set makes the session answer with that status and no message id.
      status = ESME_RTHROTTLED;
      return 0;
    }
    if (destination == "firewall") {
      // The dispatch case for this destination expects ESME_RSUBMITFAIL on the wire, followed by
      // an optional parameter carrying a text, rather than this value as the header status.
      status = 0x10045;
      return 0;
    }
    // The two strings come back after the message id in one optional parameter, expected in the
    // "submit_sm with entity responses" case as the NUL-terminated "a" and "bc".
    if (destination == "entities") entityResponses = {"a", "bc"};
    messageId = "m1";
    // A 1 return means accepted: the response carries messageId and status 0.
    return 1;
  }
  void onDeliverSMResp(uint32_t status, const std::string& messageId, uint32_t sequence) override {
    // The message id is appended last, so an empty one leaves a trailing colon, as in
    // "deliver_resp:69:9:".
    calls.push_back("deliver_resp:" + std::to_string(status) + ":" + std::to_string(sequence) +
                    ":" + messageId);
  }
  void onDataSMResp(uint32_t status, uint32_t sequence) override {
    // data_sm_resp carries no message id here, so only status and sequence are logged.
    calls.push_back("data_resp:" + std::to_string(status) + ":" + std::to_string(sequence));
  }
  int timedChecks = 0;
  bool onTimedCheck() override {
    // Counts calls so NoProbeBeforeFirstPDUAndBindDeadlineCloses can check that one timedCheck
    // reached the hook exactly once. It always returns false.
    ++timedChecks;
    return false;
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  // Puts a comma before every entry but the first; no calls give an empty string, matching cases
  // whose hooks column is "".
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// Every test runs in its own directory: the sessions' log lines land in its
// application.log, where the tests look for them.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array, not
    // a literal.
    char tmpl[] = "/tmp/tandrel-session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    previous_ = std::filesystem::current_path();
    // The working directory changes because the sessions write application.log by a relative path;
    // appLog reads it from dir_.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The session ends of the pairs are left to the sessions themselves, which close them, as
    // DestroyingBoundTracedSessionTracesAbort shows.
    for (int fd : peers_) ::close(fd);
    // The old directory is restored before the temporary one is removed, so later tests in the
    // process do not start inside a deleted directory.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  // A server session on one end of a stream socket pair; the test is the peer.
  std::unique_ptr<RecordingSession> makeSession(int& peer, bool trace = false) {
    int sv[2];
    // sv[0] goes to the session and sv[1] stays with the test; the peer is recorded so TearDown
    // closes it even when a test fails early.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = sv[1];
    peers_.push_back(peer);
    auto s = std::make_unique<RecordingSession>(clock_, sv[0], true, trace);
    // A fixed peer address, so the session has one to use as a real accept would give it.
    s->setPeer("127.0.0.1", 40000);
    return s;
  }

  std::string appLog() const {
    // Reads the whole file each time; before anything is logged the open fails and the result is
    // empty.
    std::ifstream in(dir_ + "/application.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // One clock shared by every session in a test; time moves only through advanceUs, which makes
  // deadline arithmetic exact to the microsecond.
  ManualClock clock_;
  std::string dir_;
  std::filesystem::path previous_;
  std::vector<int> peers_;
};

// One answer a dispatch case expects; the sequence is not stored because every answer must echo 5.
struct Expect {
  uint32_t id, status;
  Bytes body;
};

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch: (bind state, version, request) -> answer, hook, new state

TEST_F(SessionTest, DispatchTable) {
  // Octets the server appends after its system id on a successful bind; the last octet carries the
  // negotiated version, so 0x10 is answered with these same 0x34 octets, 0x50 ends in 0x50, and
  // 0x33 gets none.
  const Bytes scv34 = {0x02, 0x10, 0x00, 0x01, 0x34};
  // State and version are injected before the request, so each row tests one transition without a
  // preceding bind. stateAfter checks that refusals leave the state alone and only unbind returns
  // to kUnbound.
  struct Case {
    const char* name;
    uint32_t state;
    uint8_t version;
    Bytes request;
    std::vector<Expect> answers;
    std::string hooks;
    uint32_t stateAfter;
  } cases[] = {
      {"enquire_link unbound", kUnbound, 0x34, pdu(ENQUIRE_LINK, 5), {{ENQUIRE_LINK_RESP, 0, {}}}, "", kUnbound},
      {"enquire_link bound", kBoundReceiver, 0x34, pdu(ENQUIRE_LINK, 5), {{ENQUIRE_LINK_RESP, 0, {}}}, "", kBoundReceiver},
      {"unknown command ignored", kUnbound, 0x34, pdu(0x00000099, 5), {}, "", kUnbound},
      {"replace_sm ignored", kBoundTransceiver, 0x34, pdu(REPLACE_SM, 5), {}, "", kBoundTransceiver},
      {"bind when bound", kBoundTransmitter, 0x34, pdu(BIND_TRANSMITTER, 5, bindBody("acme", "pw", 0x34)),
       {{BIND_TRANSMITTER_RESP, ESME_RALYBND, {}}}, "", kBoundTransmitter},
      {"bind_transmitter 3.4", kUnbound, 0x34, pdu(BIND_TRANSMITTER, 5, bindBody("acme", "secret", 0x34)),
       {{BIND_TRANSMITTER_RESP, 0, cat({cstr("KorvanixSMSC"), scv34})}}, "bind:2:acme/secret/34", kBoundTransmitter},
      {"bind_transmitter 3.3 has no TLV", kUnbound, 0x34, pdu(BIND_TRANSMITTER, 5, bindBody("acme", "pw", 0x33)),
       {{BIND_TRANSMITTER_RESP, 0, cstr("KorvanixSMSC")}}, "bind:2:acme/pw/33", kBoundTransmitter},
      {"bind_transmitter 0x10 negotiates 3.4", kUnbound, 0x34, pdu(BIND_TRANSMITTER, 5, bindBody("acme", "pw", 0x10)),
       {{BIND_TRANSMITTER_RESP, 0, cat({cstr("KorvanixSMSC"), scv34})}}, "bind:2:acme/pw/10", kBoundTransmitter},
      {"bind_receiver 5.0", kUnbound, 0x34, pdu(BIND_RECEIVER, 5, bindBody("acme", "pw", 0x50)),
       {{BIND_RECEIVER_RESP, 0, cat({cstr("KorvanixSMSC"), Bytes{0x02, 0x10, 0x00, 0x01, 0x50}})}}, "bind:1:acme/pw/50", kBoundReceiver},
      {"bind_transceiver 3.4", kUnbound, 0x34, pdu(BIND_TRANSCEIVER, 5, bindBody("acme", "pw", 0x34)),
       {{BIND_TRANSCEIVER_RESP, 0, cat({cstr("KorvanixSMSC"), scv34})}}, "bind:9:acme/pw/34", kBoundTransceiver},
      {"bind_transceiver 3.3 refused", kUnbound, 0x34, pdu(BIND_TRANSCEIVER, 5, bindBody("acme", "pw", 0x33)),
       {{BIND_TRANSCEIVER_RESP, ESME_RBINDFAIL, {}}}, "", kUnbound},
      {"password of 9 characters undecodable", kUnbound, 0x34, pdu(BIND_TRANSMITTER, 5, bindBody("acme", "123456789", 0x34)),
       {{BIND_TRANSMITTER_RESP, ESME_RBINDFAIL, {}}}, "", kUnbound},
      {"bind without interface_version", kUnbound, 0x34, pdu(BIND_TRANSMITTER, 5, cat({cstr("acme"), cstr("pw"), cstr("t")})),
       {{BIND_TRANSMITTER_RESP, ESME_RBINDFAIL, {}}}, "", kUnbound},
      {"system_id of 16 characters undecodable", kUnbound, 0x34, pdu(BIND_TRANSMITTER, 5, bindBody("abcdefghijklmnop", "pw", 0x34)),
       {{BIND_TRANSMITTER_RESP, ESME_RBINDFAIL, {}}}, "", kUnbound},
      {"query_sm unbound", kUnbound, 0x34, pdu(QUERY_SM, 5, cstr("ok")), {{QUERY_SM_RESP, ESME_RINVBNDSTS, {}}}, "", kUnbound},
      {"query_sm refused by hook", kBoundTransceiver, 0x34, pdu(QUERY_SM, 5, cstr("x1")),
       {{QUERY_SM_RESP, ESME_RQUERYFAIL, {}}}, "query:x1", kBoundTransceiver},
      {"query_sm undecodable", kBoundTransceiver, 0x34, pdu(QUERY_SM, 5, Bytes(70, 'a')),
       {{QUERY_SM_RESP, ESME_RQUERYFAIL, {}}}, "", kBoundTransceiver},
      {"query_sm answered by hook", kBoundTransceiver, 0x34, pdu(QUERY_SM, 5, cstr("ok")),
       {{QUERY_SM_RESP, 0, cat({cstr("ok"), cstr("2501011200000"), Bytes{2, 7}})}}, "query:ok", kBoundTransceiver},
      {"submit_sm unbound", kUnbound, 0x34, pdu(SUBMIT_SM, 5, Bytes(10, 0)),
       {{SUBMIT_SM_RESP, ESME_RINVBNDSTS, {}}}, "rejected:", kUnbound},
      {"submit_sm on receiver", kBoundReceiver, 0x34, pdu(SUBMIT_SM, 5, Bytes(10, 0)),
       {{SUBMIT_SM_RESP, ESME_RINVBNDSTS, {}}}, "rejected:", kBoundReceiver},
      {"submit_sm on transmitter", kBoundTransmitter, 0x34, pdu(SUBMIT_SM, 5, submitBody("447700900123")),
       {{SUBMIT_SM_RESP, 0, cstr("m1")}}, "submit:4::447700900123:69", kBoundTransmitter},
      {"submit_sm undecodable", kBoundTransmitter, 0x34, pdu(SUBMIT_SM, 5, Bytes(10, 0)),
       {{SUBMIT_SM_RESP, ESME_RSUBMITFAIL, {}}}, "rejected:", kBoundTransmitter},
      {"submit_sm scheduled in the past", kBoundTransmitter, 0x34,
       pdu(SUBMIT_SM, 5, submitBody("447700900123", "000101000000000+")),
       {{SUBMIT_SM_RESP, ESME_RINVSCHED, {}}}, "rejected:", kBoundTransmitter},
      {"submit_sm refused by hook", kBoundTransceiver, 0x34, pdu(SUBMIT_SM, 5, submitBody("refuse")),
       {{SUBMIT_SM_RESP, ESME_RTHROTTLED, {}}}, "submit:4::refuse:69", kBoundTransceiver},
      {"submit_sm refused with extended status", kBoundTransceiver, 0x34, pdu(SUBMIT_SM, 5, submitBody("firewall")),
       {{SUBMIT_SM_RESP, ESME_RSUBMITFAIL, cat({Bytes{0x00, 0x1D, 0x00, 35}, cstr("Message content blocked (firewall)")})}},
       "submit:4::firewall:69", kBoundTransceiver},
      {"submit_sm with entity responses", kBoundTransceiver, 0x34, pdu(SUBMIT_SM, 5, submitBody("entities")),
       {{SUBMIT_SM_RESP, 0, cat({cstr("m1"), Bytes{0x14, 0x00, 0x00, 0x05, 'a', 0, 'b', 'c', 0}})}},
       "submit:4::entities:69", kBoundTransceiver},
      {"submit_sm answered later", kBoundTransceiver, 0x34, pdu(SUBMIT_SM, 5, submitBody("later")), {},
       "submit:4::later:69", kBoundTransceiver},
      {"data_sm on receiver", kBoundReceiver, 0x34, pdu(DATA_SM, 5, Bytes(10, 0)),
       {{DATA_SM_RESP, ESME_RINVBNDSTS, {}}}, "rejected:", kBoundReceiver},
      {"data_sm below 3.4", kBoundTransceiver, 0x33, pdu(DATA_SM, 5, Bytes(10, 0)),
       {{GENERIC_NACK, ESME_RINVCMDID, {}}}, "", kBoundTransceiver},
      {"data_sm on transceiver", kBoundTransceiver, 0x34, pdu(DATA_SM, 5, dataBody("447700900123")),
       {{DATA_SM_RESP, 0, cstr("m1")}}, "submit:259::447700900123:69", kBoundTransceiver},
      {"data_sm undecodable", kBoundTransceiver, 0x34, pdu(DATA_SM, 5, Bytes(3, 0)),
       {{DATA_SM_RESP, ESME_RSUBMITFAIL, {}}}, "rejected:", kBoundTransceiver},
      {"unbind unbound", kUnbound, 0x34, pdu(UNBIND, 5), {{UNBIND_RESP, ESME_RINVBNDSTS, {}}}, "", kUnbound},
      {"unbind bound", kBoundTransceiver, 0x34, pdu(UNBIND, 5), {{UNBIND_RESP, 0, {}}}, "unbind", kUnbound},
      {"cancel_sm unbound", kUnbound, 0x34, pdu(CANCEL_SM, 5, cat({cstr(""), cstr("ok")})),
       {{CANCEL_SM_RESP, ESME_RINVBNDSTS, {}}}, "", kUnbound},
      {"cancel_sm refused", kBoundTransmitter, 0x34, pdu(CANCEL_SM, 5, cat({cstr("svc"), cstr("x")})),
       {{CANCEL_SM_RESP, ESME_RCANCELFAIL, {}}}, "cancel:svc/x", kBoundTransmitter},
      {"cancel_sm service_type too long", kBoundTransmitter, 0x34, pdu(CANCEL_SM, 5, cat({cstr("sixsix"), cstr("ok")})),
       {{CANCEL_SM_RESP, ESME_RCANCELFAIL, {}}}, "", kBoundTransmitter},
      {"cancel_sm accepted", kBoundTransmitter, 0x34, pdu(CANCEL_SM, 5, cat({cstr("svc"), cstr("ok")})),
       {{CANCEL_SM_RESP, 0, {}}}, "cancel:svc/ok", kBoundTransmitter},
      {"deliver_sm_resp", kBoundReceiver, 0x34, pdu(DELIVER_SM_RESP, 9, {}, 0x45), {}, "deliver_resp:69:9:", kBoundReceiver},
      {"data_sm_resp", kBoundReceiver, 0x34, pdu(DATA_SM_RESP, 9), {}, "data_resp:0:9", kBoundReceiver},
  };
  for (const Case& c : cases) {
    // Names the failing row, since every row shares the same assertions below.
    SCOPED_TRACE(c.name);
    int peer;
    // A fresh session and socket pair per row, so no counter, state or buffered input leaks from
    // one row into the next.
    auto s = makeSession(peer);
    s->setBindState(c.state);
    s->setInterfaceVersion(c.version);
    writeAll(peer, c.request);
    // False from run means the session stays open; FramingLimits shows true only when a framing
    // error closes it.
    EXPECT_FALSE(s->run());
    auto got = parse(readAvailable(peer));
    // An ASSERT here stops the loop early, because comparing bodies of mismatched lists would
    // index past the shorter one.
    ASSERT_EQ(got.size(), c.answers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.answers[i].id);
      EXPECT_EQ(got[i].status, c.answers[i].status);
      EXPECT_EQ(got[i].seq, 5u);
      EXPECT_EQ(got[i].body, c.answers[i].body);
    }
    EXPECT_EQ(joined(s->calls), c.hooks);
    EXPECT_EQ(s->bindState(), c.stateAfter);
    // Even ignored, refused and undecodable requests count as received.
    EXPECT_EQ(s->receivedCount(), 1u);
  }
}

TEST_F(SessionTest, AcceptedBindTakesSystemIdVersionAndClearsDeadline) {
  int peer;
  auto s = makeSession(peer);
  // Sets the deadline a server would give a new connection to bind within.
  s->setClosingTimeUs(clock_.nowUs() + kBindDeadlineUs);
  writeAll(peer, pdu(BIND_TRANSMITTER, 1, bindBody("acme", "pw", 0x50)));
  EXPECT_FALSE(s->run());
  EXPECT_STREQ(s->systemId(), "acme");
  EXPECT_EQ(s->interfaceVersion(), 0x50);
  // The clock has not moved, so the bind time equals now exactly.
  EXPECT_EQ(s->bindTimeUs(), clock_.nowUs());
  // A zero closing time means no deadline; advancing past the old deadline then leaves timedCheck
  // false.
  EXPECT_EQ(s->closingTimeUs(), 0u);
  clock_.advanceUs(kBindDeadlineUs + 1);
  EXPECT_FALSE(s->timedCheck());
}

TEST_F(SessionTest, RefusedBindRefusesLaterBindsOfTheSameBurst) {
  int peer;
  auto s = makeSession(peer);
  // The hook refuses the first bind; the second bind in the same write is refused by the session
  // without asking the hook, as the single entry in calls shows.
  s->bindVerdict = 0;
  writeAll(peer, cat({pdu(BIND_TRANSMITTER, 1, bindBody("acme", "bad", 0x34)),
                      pdu(BIND_TRANSMITTER, 2, bindBody("acme", "good", 0x34))}));
  EXPECT_FALSE(s->run());
  auto got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, ESME_RBINDFAIL);
  EXPECT_EQ(got[1].status, ESME_RBINDFAIL);
  EXPECT_EQ(joined(s->calls), "bind:2:acme/bad/34");

  // A later burst may try again.
  s->bindVerdict = 1;
  writeAll(peer, pdu(BIND_TRANSMITTER, 3, bindBody("acme", "good", 0x34)));
  EXPECT_FALSE(s->run());
  got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, ESME_ROK);
  EXPECT_EQ(s->bindState(), kBoundTransmitter);
}

TEST_F(SessionTest, DataSMBelowVersion34StopsReadingForThisCall) {
  int peer;
  auto s = makeSession(peer);
  s->setBindState(kBoundTransceiver);
  s->setInterfaceVersion(0x33);
  // The enquire_link sits behind the data_sm in the same write, so the test can see whether the
  // session reads on after the nack.
  writeAll(peer, cat({pdu(DATA_SM, 1, Bytes(4, 0)), pdu(ENQUIRE_LINK, 2)}));
  EXPECT_FALSE(s->run());
  auto got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, GENERIC_NACK);
  // data_sm is counted as a submit even though it is nacked.
  EXPECT_EQ(s->submitCount(), 1u);
  // The second run picks up the enquire_link left unread, so it is answered late, not lost.
  EXPECT_FALSE(s->run());
  got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, ENQUIRE_LINK_RESP);
  EXPECT_EQ(got[0].seq, 2u);
}

TEST_F(SessionTest, SubmitCountsAndResponseStatistics) {
  int peer;
  auto s = makeSession(peer);
  s->setBindState(kBoundTransceiver);
  writeAll(peer, cat({pdu(SUBMIT_SM, 1, Bytes(3, 0)), pdu(SUBMIT_SM, 2, Bytes(3, 0)),
                      pdu(SUBMIT_SM_RESP, 3), pdu(DELIVER_SM_RESP, 4)}));
  EXPECT_FALSE(s->run());
  // Both undecodable submits are counted, as in the dispatch cases where a rejected submit still
  // counts as received.
  EXPECT_EQ(s->submitCount(), 2u);
  // With the clock still, the times of the last submit and last activity both equal now.
  EXPECT_EQ(s->submitTimeUs(), clock_.nowUs());
  EXPECT_EQ(s->submitRespCount(), 1u);
  EXPECT_EQ(s->lastActivityUs(), clock_.nowUs());
  Bytes body = cstr("receipt");
  // deliverCount goes up on sending a DELIVER_SM, not on receiving its response.
  EXPECT_TRUE(s->sendPDU(s->nextSequence(), DELIVER_SM, 0, body.data(), static_cast<uint32_t>(body.size())));
  EXPECT_EQ(s->deliverCount(), 1u);
}

TEST_F(SessionTest, LaterAnswerFromAnotherThreadMatchesTheRequestKind) {
  int peer;
  auto s = makeSession(peer);
  s->setBindState(kBoundTransceiver);
  // Both destinations are "later", so the hook keeps both answers back and run writes nothing.
  writeAll(peer, cat({pdu(DATA_SM, 11, dataBody("later")), pdu(SUBMIT_SM, 12, submitBody("later"))}));
  EXPECT_FALSE(s->run());
  EXPECT_TRUE(readAvailable(peer).empty());
  std::thread relay([&] {
    // The response kind follows the command passed in, so DATA_SM is answered with DATA_SM_RESP
    // carrying the message id.
    EXPECT_TRUE(s->handleESMESubmitSMResponse(true, DATA_SM, 11, {}, "up-1", 0));
    // A failure answer carries the status and an empty body even though a message id slot exists.
    EXPECT_TRUE(s->handleESMESubmitSMResponse(false, SUBMIT_SM, 12, {}, "", ESME_RSUBMITFAIL));
  });
  // After join the answers are already readable without another run, so the call wrote them from
  // the relay thread.
  relay.join();
  auto got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, DATA_SM_RESP);
  EXPECT_EQ(got[0].seq, 11u);
  EXPECT_EQ(got[0].body, cstr("up-1"));
  EXPECT_EQ(got[1].id, SUBMIT_SM_RESP);
  EXPECT_EQ(got[1].status, ESME_RSUBMITFAIL);
  EXPECT_TRUE(got[1].body.empty());
}

// ---------------------------------------------------------------------------
// Framing

TEST_F(SessionTest, FramingLimits) {
  // Builds a real enquire_link, then overwrites its length field. actualBody lets the declared
  // length match the octets sent, as in the 66560 row, or not, as in the rest.
  auto withLength = [](uint32_t length, size_t actualBody) {
    Bytes b = pdu(ENQUIRE_LINK, 1, Bytes(actualBody, 0));
    writeU32(b.data(), length);
    return b;
  };
  struct Case {
    const char* name;
    Bytes stream;
    bool closes;
    size_t answers;
  } cases[] = {
      {"66560 accepted", withLength(66560, 66560 - 16), false, 1},
      {"66561 kills", withLength(66561, 0), true, 0},
      {"length below header kills", withLength(15, 0), true, 0},
      {"length zero kills", withLength(0, 0), true, 0},
      {"bare header accepted", withLength(16, 0), false, 1},
  };
  // A row that closes must make run return true, stop taking input and make timedCheck report the
  // session gone; the others must answer once and keep reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    auto s = makeSession(peer);
    writeAll(peer, c.stream);
    EXPECT_EQ(s->run(), c.closes);
    EXPECT_EQ(s->takesInput(), !c.closes);
    EXPECT_EQ(parse(readAvailable(peer)).size(), c.answers);
    if (c.closes) {
      EXPECT_TRUE(s->timedCheck());
    }
  }
}

TEST_F(SessionTest, AFramingErrorStopsReadingButEveryAnswerOwedStillGoesOut) {
  // Length 8 is below the header size, one of the framing errors FramingLimits shows to be fatal.
  Bytes bad = pdu(ENQUIRE_LINK, 9);
  writeU32(bad.data(), 8);  // shorter than a header
  struct Case {
    const char* name;
    bool answerArrives;  // the kept answer comes from another thread
  } cases[] = {{"kept answer arrives", true}, {"kept answer never comes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int peer;
    auto s = makeSession(peer);
    s->setBindState(kBoundTransceiver);
    // The enquire_link is answered, the submit is kept back by the "later" hook, and the bad frame
    // follows them in the same write.
    writeAll(peer, cat({pdu(ENQUIRE_LINK, 1), pdu(SUBMIT_SM, 2, submitBody("later")), bad}));
    // One answer is still owed, so the session stays, reading nothing more.
    EXPECT_FALSE(s->run());
    EXPECT_FALSE(s->takesInput());
    // The kept submit is the one answer owed, which is why the framing error does not close at
    // once.
    EXPECT_EQ(s->answersOwed(), 1);
    auto got = parse(readAvailable(peer));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, ENQUIRE_LINK_RESP);
    // Input after the framing error is read and dropped: no answer comes even for a valid
    // enquire_link.
    writeAll(peer, pdu(ENQUIRE_LINK, 3));
    EXPECT_FALSE(s->run());
    EXPECT_FALSE(s->timedCheck());
    EXPECT_TRUE(readAvailable(peer).empty());  // read and dropped

    if (c.answerArrives) {
      std::thread relay([&] {
        // Sends the owed SUBMIT_SM_RESP from another thread, as a later answer would arrive.
        EXPECT_TRUE(s->handleESMESubmitSMResponse(true, SUBMIT_SM, 2, {}, "up-2", 0));
      });
      relay.join();
      got = parse(readAvailable(peer));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].id, SUBMIT_SM_RESP);
      EXPECT_EQ(got[0].seq, 2u);
      EXPECT_EQ(got[0].body, cstr("up-2"));
      // Nothing is owed any more, so the next timedCheck closes the session.
      EXPECT_TRUE(s->timedCheck());
    } else {
      // The clock has not moved since the framing error was read, so the linger runs from then and
      // closes exactly at kFramingErrorLingerUs.
      clock_.advanceUs(kFramingErrorLingerUs - 1);
      EXPECT_FALSE(s->timedCheck());
      clock_.advanceUs(1);
      EXPECT_TRUE(s->timedCheck());
    }
  }
}

TEST_F(SessionTest, PartialFrameAcrossSeveralWrites) {
  int peer;
  auto s = makeSession(peer);
  // 116 octets in all: a 16-octet header and 100 octets of body.
  Bytes whole = pdu(ENQUIRE_LINK, 77, Bytes(100, 'x'));
  // Cut inside the length, inside the header, and inside the body.
  const size_t cuts[] = {2, 9, 16, 60, whole.size()};
  size_t from = 0;
  for (size_t cut : cuts) {
    writeAll(peer, Bytes(whole.begin() + from, whole.begin() + cut));
    from = cut;
    EXPECT_FALSE(s->run());
    auto got = parse(readAvailable(peer));
    if (cut < whole.size()) {
      // The session must hold the partial bytes across runs and answer nothing until the last
      // piece completes the PDU.
      EXPECT_TRUE(got.empty()) << "answered at " << cut;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].seq, 77u);
    }
  }
}

TEST_F(SessionTest, SeveralPDUsInOneWriteAreAllAnswered) {
  int peer;
  auto s = makeSession(peer);
  Bytes stream;
  for (uint32_t seq = 1; seq <= 50; ++seq) {
    Bytes p = pdu(ENQUIRE_LINK, seq);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // And the first half of one more.
  Bytes tail = pdu(ENQUIRE_LINK, 51, Bytes(8, 1));
  // Twelve of the 24 octets of PDU 51: the header is cut, so it must wait for the rest.
  stream.insert(stream.end(), tail.begin(), tail.begin() + 12);
  writeAll(peer, stream);
  EXPECT_FALSE(s->run());
  auto got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 50u);
  // All fifty are answered in one run and in order, so one read handles several PDUs.
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(got[i].seq, i + 1);
  // The remaining twelve octets complete the held header and body, and PDU 51 is answered on the
  // next run.
  writeAll(peer, Bytes(tail.begin() + 12, tail.end()));
  EXPECT_FALSE(s->run());
  got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 51u);
}

TEST_F(SessionTest, PeerCloseIsDetectedAndSupervisionCloses) {
  int peer;
  auto s = makeSession(peer);
  writeAll(peer, pdu(ENQUIRE_LINK, 1));
  ::shutdown(peer, SHUT_WR);
  // The PDU sent before the close is still answered.
  EXPECT_FALSE(s->run());
  EXPECT_EQ(parse(readAvailable(peer)).size(), 1u);
  // The second run sees end of stream and reports the session for closing.
  EXPECT_TRUE(s->run());
  EXPECT_TRUE(s->peerClosed());
  EXPECT_TRUE(s->timedCheck());
  // timedCheck closed the descriptor, and fd then reports -1.
  EXPECT_EQ(s->fd(), -1);
  EXPECT_NE(appLog().find("Session dead (line:"), std::string::npos);
  // A send after the close fails instead of writing to a closed descriptor.
  EXPECT_FALSE(s->sendPDU(1, ENQUIRE_LINK, 0, nullptr, 0));
}

// ---------------------------------------------------------------------------
// Supervision with a manual clock

TEST_F(SessionTest, SilentPeerGetsEnquireLinkThenUnbindThenClose) {
  int peer;
  auto s = makeSession(peer);
  s->setBindState(kBoundTransceiver);
  writeAll(peer, pdu(ENQUIRE_LINK, 1));
  EXPECT_FALSE(s->run());
  // Drains the enquire_link answer so later reads see only what supervision sends.
  readAvailable(peer);
  // The loop sleeps until nextDeadlineUs: each step below falls on it.
  EXPECT_EQ(s->nextDeadlineUs(), clock_.nowUs() + 120000001);

  clock_.advanceUs(120000000);  // exactly 120 s: not yet
  EXPECT_FALSE(s->timedCheck());
  EXPECT_TRUE(readAvailable(peer).empty());

  clock_.advanceUs(1);
  EXPECT_FALSE(s->timedCheck());
  auto got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, ENQUIRE_LINK);
  // The probe records when it was sent; the wait for its answer is counted from this time.
  EXPECT_EQ(s->enquireLinkSentUs(), clock_.nowUs());
  // An unanswered probe gets 60 s plus one microsecond before the session gives up.
  EXPECT_EQ(s->nextDeadlineUs(), clock_.nowUs() + 60000001);

  clock_.advanceUs(60000000);  // 60 s after the probe: still waiting
  EXPECT_FALSE(s->timedCheck());
  EXPECT_TRUE(readAvailable(peer).empty());

  clock_.advanceUs(1);
  EXPECT_FALSE(s->timedCheck());
  got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, UNBIND);
  // After the unbind, the session closes on its own 5 s later.
  EXPECT_EQ(s->closingTimeUs(), clock_.nowUs() + 5000000);
  EXPECT_EQ(s->nextDeadlineUs(), clock_.nowUs() + 5000000);

  // Answering the unbind does not save the session.
  writeAll(peer, pdu(UNBIND_RESP, got[0].seq));
  EXPECT_FALSE(s->run());
  clock_.advanceUs(4999999);
  EXPECT_FALSE(s->timedCheck());
  clock_.advanceUs(1);
  EXPECT_TRUE(s->timedCheck());
  // Once timedCheck has closed the session, run reports it closed too.
  EXPECT_TRUE(s->run());
  std::string log = appLog();
  EXPECT_NE(log.find("Due to close (line:"), std::string::npos);
}

TEST_F(SessionTest, AnsweredEnquireLinkKeepsSessionAndAnyPDUCountsAsActivity) {
  int peer;
  auto s = makeSession(peer);
  writeAll(peer, pdu(ENQUIRE_LINK, 1));
  EXPECT_FALSE(s->run());
  readAvailable(peer);
  clock_.advanceUs(120000001);
  EXPECT_FALSE(s->timedCheck());
  auto got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  // Answering with the probe's own sequence clears the pending probe.
  writeAll(peer, pdu(ENQUIRE_LINK_RESP, got[0].seq));
  EXPECT_FALSE(s->run());
  EXPECT_EQ(s->enquireLinkSentUs(), 0u);

  // No unbind however long the next minute lasts; the next probe comes 120 s
  // after the answer.
  clock_.advanceUs(61000000);
  EXPECT_FALSE(s->timedCheck());
  EXPECT_TRUE(readAvailable(peer).empty());
  // Together 120 s plus one microsecond after the answer: the idle limit counts from the last PDU
  // received.
  clock_.advanceUs(59000001);
  EXPECT_FALSE(s->timedCheck());
  got = parse(readAvailable(peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, ENQUIRE_LINK);
  // No closing time was set along the way.
  EXPECT_EQ(s->closingTimeUs(), 0u);
}

TEST_F(SessionTest, NoProbeBeforeFirstPDUAndBindDeadlineCloses) {
  int peer;
  auto s = makeSession(peer);
  // The deadline set before any PDU is the session's first and only timed event, as nextDeadlineUs
  // shows.
  s->setClosingTimeUs(clock_.nowUs() + kBindDeadlineUs);
  EXPECT_EQ(s->nextDeadlineUs(), clock_.nowUs() + kBindDeadlineUs);
  clock_.advanceUs(kBindDeadlineUs - 1);
  EXPECT_FALSE(s->timedCheck());
  // One timedCheck made one call to the hook.
  EXPECT_EQ(s->timedChecks, 1);
  writeAll(peer, pdu(ENQUIRE_LINK, 1));  // talking does not extend the deadline
  EXPECT_FALSE(s->run());
  EXPECT_EQ(parse(readAvailable(peer)).size(), 1u);
  clock_.advanceUs(1);
  // At the deadline, run reports the session for closing even though the peer spoke within it.
  EXPECT_TRUE(s->run());
  EXPECT_TRUE(s->timedCheck());

  // Without a deadline, a connection that never spoke is never probed.
  int peer2;
  auto quiet = makeSession(peer2);
  // UINT64_MAX means nothing is scheduled: no deadline, no PDU yet and nothing outstanding.
  EXPECT_EQ(quiet->nextDeadlineUs(), UINT64_MAX);
  clock_.advanceUs(500000000);
  EXPECT_FALSE(quiet->timedCheck());
  EXPECT_TRUE(readAvailable(peer2).empty());
}

TEST_F(SessionTest, MissingResponseClosesAfterTimeout) {
  int peer;
  auto s = makeSession(peer);
  // Three requests awaiting responses, sent at now, now plus 1 ms and now plus 2 ms.
  s->addOutstanding(7, clock_.nowUs());
  s->addOutstanding(8, clock_.nowUs() + 1000);
  s->addOutstanding(9, clock_.nowUs() + 2000);
  // A response retires its request.
  writeAll(peer, pdu(DELIVER_SM_RESP, 8));
  EXPECT_FALSE(s->run());
  EXPECT_EQ(s->outstandingCount(), 2u);
  // The timeout counts from the oldest outstanding request, seq 7 sent at now: 60 s plus one
  // microsecond.
  EXPECT_EQ(s->nextDeadlineUs(), clock_.nowUs() + 60000001);  // the oldest, seq 7

  clock_.advanceUs(60000000);
  EXPECT_FALSE(s->timedCheck());
  clock_.advanceUs(1);
  EXPECT_TRUE(s->timedCheck());
  std::string log = appLog();
  EXPECT_NE(log.find("PDU response not received - closing session (line:"), std::string::npos);
  // The closing log lists each request still outstanding and leaves out the one that was answered.
  EXPECT_NE(log.find("seqno=7 t="), std::string::npos);
  EXPECT_NE(log.find("seqno=9 t="), std::string::npos);
  EXPECT_EQ(log.find("seqno=8 t="), std::string::npos);
  EXPECT_NE(log.find("oldest="), std::string::npos);
}

TEST_F(SessionTest, ClientSubmitIsOutstandingUntilAnswered) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers_.push_back(sv[1]);
  // A client session on the same kind of socket pair, built without the fixture's helper because
  // that one makes a server session.
  SMPPSessionClient client(clock_, sv[0], true, false);
  Bytes body = cstr("payload");
  // As the upstream manager sends: entered as outstanding, then sent.
  auto submit = [&](uint32_t command, uint32_t& sequence) {
    // The request is entered as outstanding before it is sent, so a fast response always finds it.
    sequence = client.nextSequence();
    client.addOutstanding(sequence, clock_.nowUs());
    return client.sendPDU(sequence, command, 0, body.data(), static_cast<uint32_t>(body.size()));
  };
  uint32_t seq1 = 0, seq2 = 0;
  ASSERT_TRUE(submit(SUBMIT_SM, seq1));
  ASSERT_TRUE(submit(DATA_SM, seq2));
  // Each call to nextSequence gives a fresh sequence.
  EXPECT_NE(seq1, seq2);
  EXPECT_EQ(client.submitCount(), 1u);  // only submit_sm is counted
  auto got = parse(readAvailable(sv[1]));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, SUBMIT_SM);
  EXPECT_EQ(got[1].id, DATA_SM);
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(client.outstandingCount(), 2u);

  // The submit response retires seq1; the bind response has an unknown sequence but still moves
  // the client to transceiver.
  writeAll(sv[1], cat({pdu(SUBMIT_SM_RESP, seq1), pdu(BIND_TRANSCEIVER_RESP, 99)}));
  uint64_t now = clock_.nowUs();
  // receivePDU returns true for each whole PDU read; the test follows each with notePDUReceived,
  // as the session loop would.
  ASSERT_TRUE(client.receivePDU());
  client.notePDUReceived(now);
  ASSERT_TRUE(client.receivePDU());
  client.notePDUReceived(now);
  // Both PDUs have been taken, so a third read finds nothing.
  EXPECT_FALSE(client.receivePDU());
  EXPECT_EQ(client.outstandingCount(), 1u);
  EXPECT_EQ(client.submitRespCount(), 1u);
  EXPECT_EQ(client.bindState(), kBoundTransceiver);
  // seq2 was never answered; 60 s plus one microsecond after its send, the client closes.
  clock_.advanceUs(60000001);
  EXPECT_TRUE(client.timedCheck());
}

// ---------------------------------------------------------------------------
// Output back-pressure

namespace {

void shrinkBuffers(int sessionEnd, int peer) {
  // Small socket buffers make sends back up after a few kilobytes, so output builds up in the
  // session. The kernel may adjust the sizes, and the result is not checked.
  int small = 4096;
  setsockopt(sessionEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

Bytes patterned(size_t n, uint32_t seed) {
  Bytes b(n);
  // Deterministic bytes that differ with the seed, so a body that is swapped, cut or shifted no
  // longer compares equal.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 7) & 0xff);
  return b;
}

}  // namespace

TEST_F(SessionTest, OutputIsBufferedWholeAndFlushedWhenPeerReads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers_.push_back(sv[1]);
  shrinkBuffers(sv[0], sv[1]);
  RecordingSession s(clock_, sv[0], true, false);
  const uint32_t count = 40;
  const size_t bodySize = 60000;
  // 40 PDUs of 60016 octets, 2,400,640 in all, are queued faster than the peer reads.
  for (uint32_t i = 1; i <= count; ++i) {
    Bytes body = patterned(bodySize, i);
    ASSERT_TRUE(s.sendPDU(i, DELIVER_SM, 0, body.data(), static_cast<uint32_t>(body.size())));
  }
  EXPECT_TRUE(s.wantsWrite());
  // Past the delivery soft limit, but every send above was still accepted.
  EXPECT_GT(s.unsentBytes(), kDeliverySoftLimitBytes);
  EXPECT_LE(s.unsentBytes(), count * (bodySize + 16));

  Bytes stream;
  const size_t expected = count * (bodySize + 16);
  // The test alternates peer reads with flushes until every octet has arrived; the round limit
  // stops a stuck flush from looping forever.
  for (int round = 0; round < 1000000 && stream.size() < expected; ++round) {
    Bytes part = readAvailable(sv[1]);
    stream.insert(stream.end(), part.begin(), part.end());
    ASSERT_TRUE(s.flushOutput());
  }
  EXPECT_FALSE(s.wantsWrite());
  EXPECT_EQ(s.unsentBytes(), 0u);
  auto got = parse(stream);
  // Every body must arrive whole, in sequence order and without interleaving.
  ASSERT_EQ(got.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_TRUE(got[i].body == patterned(bodySize, i + 1)) << "body of PDU " << i + 1;
  }
}

TEST_F(SessionTest, SlowConsumerIsClosedBeyondFourMiB) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers_.push_back(sv[1]);
  shrinkBuffers(sv[0], sv[1]);
  RecordingSession s(clock_, sv[0], true, false);
  Bytes body = patterned(60000, 1);
  size_t accepted = 0;
  uint32_t seq = 1;
  // Sends 60016-octet PDUs until the session refuses one; the output must never exceed the
  // slow-consumer limit along the way.
  for (; seq < 1000; ++seq) {
    if (!s.sendPDU(seq, DELIVER_SM, 0, body.data(), static_cast<uint32_t>(body.size()))) break;
    ++accepted;
    EXPECT_LE(s.unsentBytes(), kSlowConsumerBytes);
  }
  ASSERT_LT(seq, 1000u) << "never refused";
  // The session must have taken at least the limit less one PDU before refusing.
  EXPECT_GE(accepted * (body.size() + 16), kSlowConsumerBytes - (body.size() + 16));
  EXPECT_TRUE(s.isDead());
  // The refusal marks the session dead, and timedCheck then closes it.
  EXPECT_TRUE(s.timedCheck());
  EXPECT_NE(appLog().find("Slow consumer"), std::string::npos);
  // A dead session refuses even a bare header.
  EXPECT_FALSE(s.sendPDU(seq + 1, ENQUIRE_LINK, 0, nullptr, 0));
}

// A peer that reads slowly: what the socket does not take waits in the
// output and goes out behind it as the owner flushes; every PDU arrives
// whole and in order.
TEST_F(SessionTest, SendsAgainstASlowReaderArriveWholeAndInOrder) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers_.push_back(sv[1]);
  shrinkBuffers(sv[0], sv[1]);
  RecordingSession s(clock_, sv[0], true, false);
  const uint32_t count = 2000;
  // Stays under the slow-consumer limit whatever the reader takes.
  const size_t bodySize = 1000;
  Bytes stream;
  // 2000 PDUs of 1016 octets make 2,032,000 octets for the reader to collect.
  const size_t expected = count * (bodySize + 16);
  for (uint32_t i = 1; i <= count; ++i) {
    Bytes body = patterned(bodySize, i);
    ASSERT_TRUE(s.sendPDU(i, SUBMIT_SM_RESP, 0, body.data(), static_cast<uint32_t>(body.size())));
    // The peer reads and the owner flushes after every seventh send, so new sends arrive while
    // older output is still queued.
    if (i % 7 == 0) {
      Bytes part = readAvailable(sv[1]);
      stream.insert(stream.end(), part.begin(), part.end());
      s.flushOutput();
    }
  }
  for (long round = 0; round < 100000000 && stream.size() < expected; ++round) {
    Bytes part = readAvailable(sv[1]);
    stream.insert(stream.end(), part.begin(), part.end());
    s.flushOutput();
  }
  auto got = parse(stream);
  ASSERT_EQ(got.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    // Here an ASSERT rather than an EXPECT, so a single misordering does not produce two thousand
    // failures.
    ASSERT_EQ(got[i].seq, i + 1);
    ASSERT_TRUE(got[i].body == patterned(bodySize, i + 1));
  }
}

TEST_F(SessionTest, SendBatchQueuesUntilClosedWhileOtherThreadsStillWrite) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers_.push_back(sv[1]);
  auto s = std::make_shared<RecordingSession>(clock_, sv[0], true, false);
  {
    // While the batch object lives, sends are held in the session's output instead of written.
    SMPP::SendBatch batch;
    ASSERT_TRUE(s->sendPDU(1, SUBMIT_SM_RESP, 0, nullptr, 0));
    ASSERT_TRUE(s->sendPDU(2, SUBMIT_SM_RESP, 0, nullptr, 0));
    EXPECT_TRUE(readAvailable(sv[1]).empty());
    // Two bare 16-octet headers are queued.
    EXPECT_EQ(s->unsentBytes(), 32u);
    // Another thread's PDU queues behind the batched ones, never ahead.
    std::thread other([&] { EXPECT_TRUE(s->sendPDU(3, DELIVER_SM_RESP, 0, nullptr, 0)); });
    other.join();
    EXPECT_TRUE(readAvailable(sv[1]).empty());
  }
  // The batch ended at the closing brace, and all three PDUs are now readable, in the order they
  // were sent.
  auto got = parse(readAvailable(sv[1]));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[1].seq, 2u);
  EXPECT_EQ(got[2].seq, 3u);
  EXPECT_FALSE(s->wantsWrite());

  // Outside a batch a send goes out at once again.
  ASSERT_TRUE(s->sendPDU(4, SUBMIT_SM_RESP, 0, nullptr, 0));
  EXPECT_EQ(parse(readAvailable(sv[1])).size(), 1u);
}

TEST_F(SessionTest, SendBatchKeepsATouchedSessionAliveUntilItFlushes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers_.push_back(sv[1]);
  {
    SMPP::SendBatch batch;
    // The session is created and released inside the batch, so only the batch is left to keep it
    // alive.
    auto s = std::make_shared<RecordingSession>(clock_, sv[0], false, false);
    ASSERT_TRUE(s->sendPDU(7, ENQUIRE_LINK, 0, nullptr, 0));
    // The owner lets go inside the batch; the PDU still leaves at its end.
  }
  // The held PDU reached the peer after the scope ended, so the session lived until the batch
  // flushed it.
  auto got = parse(readAvailable(sv[1]));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, ENQUIRE_LINK);
}

namespace {

// A transport that takes at most `window` octets per call (none: EAGAIN).
class ThrottledSocket : public SMPPSocket {
 public:
  ThrottledSocket() : SMPPSocket(1 << 20) {}  // a number no one owns; never closed
  size_t window = 0;
  Bytes written;
  std::vector<size_t> calls;

  ssize_t take(const uint8_t* p, size_t n) {
    // With no window the call takes nothing and reports EAGAIN, as a full non-blocking socket
    // would.
    if (window == 0) return -EAGAIN;
    // Takes at most window octets; take does not shrink the window, only sendVector does that.
    size_t k = n < window ? n : window;
    written.insert(written.end(), p, p + k);
    calls.push_back(k);
    return static_cast<ssize_t>(k);
  }
  ssize_t receive(uint8_t*, size_t) override { return -EAGAIN; }
  ssize_t send(const uint8_t* b, size_t n) override { return take(b, n); }
  ssize_t sendVector(const struct iovec* iov, int count) override {
    // Like a kernel: fills from the first piece on, possibly stopping inside one.
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
      size_t before = written.size();
      if (window == 0) break;
      // The window is shared across pieces: the octets taken from this piece come off it before
      // the next one.
      size_t saved = window;
      ssize_t r = take(static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
      if (r < 0) break;
      total += r;
      // For example, a window of 17 over a 16-octet header and a body takes 16 from the header,
      // then 1 from the body.
      window = saved - (written.size() - before);
      if (static_cast<size_t>(r) < iov[i].iov_len) break;
    }
    // Taking nothing at all is reported as EAGAIN, not as a zero-length write.
    return total == 0 ? -EAGAIN : total;
  }
  ssize_t peek(uint8_t&) override { return -EAGAIN; }
  size_t bytesAvailable() override { return 0; }
};

}  // namespace

TEST_F(SessionTest, ShortWritesInsideHeaderAndBodyNeverCutAPDU) {
  // No real descriptor; the throttled transport is attached below in its place.
  RecordingSession s(clock_, -1, false, false);
  auto owned = std::make_unique<ThrottledSocket>();
  ThrottledSocket* sock = owned.get();
  s.attach(std::move(owned), false);
  // The direct write stops nowhere, inside the header, at its end, inside
  // the body, or takes the whole PDU; the rest drains seven octets at a time.
  const size_t windows[] = {0, 5, 16, 17, 1000};
  uint32_t seq = 1;
  Bytes expected;
  for (size_t w : windows) {
    SCOPED_TRACE(w);
    sock->window = w;
    Bytes body = patterned(300, seq);
    ASSERT_TRUE(s.sendPDU(seq, DELIVER_SM, 0, body.data(), 300));
    Bytes p = pdu(DELIVER_SM, seq, body);
    expected.insert(expected.end(), p.begin(), p.end());
    // What the first write did not take must be exactly what stays queued.
    EXPECT_EQ(s.unsentBytes(), w >= p.size() ? 0 : p.size() - w);
    ++seq;
    for (int i = 0; i < 10000 && s.wantsWrite(); ++i) {
      // The window is reset to 7 before each flush because sendVector uses it up, so the remainder
      // drains seven octets per call.
      sock->window = 7;
      ASSERT_TRUE(s.flushOutput());
    }
  }
  EXPECT_FALSE(s.wantsWrite());
  // The transport must have seen the exact concatenation of all five PDUs, so no write cut one or
  // mixed two together.
  EXPECT_EQ(sock->written, expected);
}

TEST_F(SessionTest, FlushWritesAtMostTheCapPerCall) {
  RecordingSession s(clock_, -1, false, false);
  auto owned = std::make_unique<ThrottledSocket>();
  ThrottledSocket* sock = owned.get();
  s.attach(std::move(owned), false);
  Bytes body = patterned(60000, 3);
  for (uint32_t i = 1; i <= 20; ++i) ASSERT_TRUE(s.sendPDU(i, DELIVER_SM, 0, body.data(), 60000));
  const size_t queued = s.unsentBytes();
  // 20 PDUs of 60016 octets each: the window of 0 took nothing, so all of them are queued.
  ASSERT_EQ(queued, 20u * 60016u);
  // A window far larger than the queue, so only the per-flush cap can limit the write.
  sock->window = 1 << 30;
  ASSERT_TRUE(s.flushOutput());
  EXPECT_EQ(sock->written.size(), kMaxWritePerFlush);
  EXPECT_EQ(s.unsentBytes(), queued - kMaxWritePerFlush);
  while (s.wantsWrite()) ASSERT_TRUE(s.flushOutput());
  EXPECT_EQ(sock->written.size(), queued);
}

// ---------------------------------------------------------------------------
// Trace and statistics

TEST_F(SessionTest, TraceLinesReachTheLogWhileTracing) {
  int peer;
  // Tracing on: each PDU in and out adds a line to application.log.
  auto s = makeSession(peer, true);
  writeAll(peer, pdu(ENQUIRE_LINK, 3));
  EXPECT_FALSE(s->run());
  readAvailable(peer);
  std::string log = appLog();
  // The two markers tell the received PDU from the sent one, and each is followed by the decoded
  // header fields and names checked below.
  EXPECT_NE(log.find(">> [s"), std::string::npos);
  EXPECT_NE(log.find("0x0010 0x00000015 0x0000 0x0003 EnquireLink ESME_ROK"), std::string::npos);
  EXPECT_NE(log.find("<< [s"), std::string::npos);
  EXPECT_NE(log.find("0x0000 0x80000015 0x0000 0x0003 EnquireLinkResp ESME_ROK"), std::string::npos);

  // Switched off: nothing more is traced.
  s->setTrace(false);
  size_t before = appLog().size();
  writeAll(peer, pdu(ENQUIRE_LINK, 4));
  EXPECT_FALSE(s->run());
  EXPECT_EQ(appLog().size(), before);
}

TEST_F(SessionTest, DestroyingBoundTracedSessionTracesAbort) {
  // The server closes the socket before it lets the session go; the trace
  // still names the descriptor the session had.
  for (bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "socket closed before destruction" : "socket still open");
    int peer;
    auto s = makeSession(peer, true);
    s->setBindState(kBoundTransmitter);
    // Taken before any close, since after closeSocket the session reports -1.
    int fd = s->fd();
    ASSERT_GE(fd, 0);
    if (closedFirst) s->closeSocket();
    size_t before = appLog().size();
    // Destroying a session that is still bound writes the abort trace.
    s.reset();
    char expected[64];
    snprintf(expected, sizeof expected, "session aborted (fd=%d)", fd);
    std::string log = appLog().substr(before);
    // The descriptor in the abort line is the one the session had, even when the socket was closed
    // first.
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_NE(log.find(" -- [s"), std::string::npos);
    // The owned descriptor was closed: the peer sees end of stream.
    uint8_t c;
    // Zero from recv is end of stream: the session's end was closed, either by closeSocket or by
    // the destructor.
    EXPECT_EQ(::recv(peer, &c, 1, MSG_DONTWAIT), 0);
  }
}

TEST_F(SessionTest, SessionIdsAreDistinctAndIncreasing) {
  int p1, p2;
  auto a = makeSession(p1);
  auto b = makeSession(p2);
  // Ids grow in creation order within the process.
  EXPECT_GT(b->id(), a->id());
  EXPECT_GT(a->id(), 0u);
}

TEST_F(SessionTest, PrintStatsLogsCounts) {
  int peer;
  auto s = makeSession(peer);
  s->setSystemId("acme");
  Bytes body = cstr("x");
  // Length 2 covers the "x" and its NUL, the whole of what cstr built.
  s->sendPDU(1, DELIVER_SM, 0, body.data(), 2);
  s->sendPDU(2, DELIVER_SM, 0, body.data(), 2);
  s->printStats();
  std::string log = appLog();
  // The system id is right-aligned in a padded column ahead of each count; no submits were
  // received, so that count is 0.
  EXPECT_NE(log.find("        acme SubmitSM count: 0"), std::string::npos);
  EXPECT_NE(log.find("        acme DeliverSM count: 2"), std::string::npos);
}
