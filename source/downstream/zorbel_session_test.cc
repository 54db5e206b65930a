// ESME sessions over real socket pairs: the test holds one end and speaks
// SMPP, the session holds the other and is driven by calling run() and
// deliverPending() as the server loop would. Time is a ManualClock.
#include "downstream/zorbel_session.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "downstream/simulator.h"
#include "test_support.h"

using namespace SMPP;
using testsupport::ScopedCwd;
using testsupport::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an SMPP C-Octet String: the bytes of s followed by one NUL, so an empty string gives a
// single zero byte, which is how these bodies encode absent optional fields such as system_type or
// address_range.
Bytes cstr(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Joins the parts in the order given, so the initializer list of a body is also its wire order; a
// field left out or swapped shifts every field after it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The header bytes are reserved first so encodeHeader can write into them in place, and the body
// follows. The status is always 0, as a request carries none; the default empty body gives a
// header-only PDU such as unbind.
Bytes pdu(uint32_t id, uint32_t seq, const Bytes& body = {}) {
  Bytes b(kHeaderLength);
  encodeHeader(b.data(), static_cast<uint32_t>(body.size()), id, 0, seq);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// SMPP bind layout: system_id, password, an empty system_type, then interface_version with
// addr_ton and addr_npi both 0, and an empty address_range. Each string is NUL-terminated by cstr.
Bytes bindBody(const std::string& systemId, const std::string& password, uint8_t version) {
  return cat({cstr(systemId), cstr(password), cstr(""), Bytes{version, 0, 0}, cstr("")});
}

// Defaults describe a plain two-byte message to a numeric destination with no receipt asked for;
// each test overrides only the fields it probes.
struct SubmitSpec {
  std::string source = "ACME";
  std::string destination = "447700900123";
  uint8_t esmClass = 0;
  uint8_t registeredDelivery = 0;
  Bytes shortMessage = {'h', 'i'};
  Bytes tlvs;
};

// submit_sm layout: empty service_type, source TON/NPI 1/1 and source, destination TON/NPI 1/1 and
// destination, then esm_class, protocol_id and priority_flag, empty schedule and validity strings,
// then registered_delivery, replace_if_present, data_coding, sm_default_msg_id and the one-byte
// sm_length, the message itself, and any TLVs.
Bytes submitBody(const SubmitSpec& s) {
  return cat({cstr(""), Bytes{1, 1}, cstr(s.source), Bytes{1, 1}, cstr(s.destination),
              Bytes{s.esmClass, 0, 0}, cstr(""), cstr(""),
              Bytes{s.registeredDelivery, 0, 0, 0, static_cast<uint8_t>(s.shortMessage.size())},
              s.shortMessage, s.tlvs});
}

// SMPP TLV: tag and value length, each as a big-endian 16-bit number, then the value. For example,
// tag 0x020F with a one-byte value gives 02 0F 00 01 and then that byte.
Bytes tlv(uint16_t tag, const Bytes& value) {
  Bytes b{uint8_t(tag >> 8), uint8_t(tag), uint8_t(value.size() >> 8), uint8_t(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// One PDU as the ESME end received it: command_id, command_status, sequence_number and the bytes
// after the header.
struct Received {
  uint32_t id, status, seq;
  Bytes body;
};

// Walks the stream PDU by PDU, using the command_length at each PDU's start as the step. Two PDUs
// of 16 and 21 bytes move pos from 0 to 16 to 37, which must equal the stream size. A length below
// the header size or past the end fails the test and stops the walk.
std::vector<Received> parse(const Bytes& stream) {
  std::vector<Received> out;
  size_t pos = 0;
  // Fewer bytes than a header are left unparsed here; the trailing-bytes check below reports them.
  while (pos + kHeaderLength <= stream.size()) {
    uint32_t len = readU32(&stream[pos]);
    if (len < kHeaderLength || pos + len > stream.size()) {
      ADD_FAILURE() << "cut PDU";
      break;
    }
    // Header fields sit at offsets 4, 8 and 12: command_id, command_status, sequence_number.
    out.push_back({readU32(&stream[pos + 4]), readU32(&stream[pos + 8]),
                   readU32(&stream[pos + 12]),
                   Bytes(stream.begin() + pos + kHeaderLength, stream.begin() + pos + len)});
    pos += len;
  }
  EXPECT_EQ(pos, stream.size()) << "trailing bytes";
  return out;
}

// A bcrypt hash at the lowest cost, made with the library the check uses.
std::string bcryptHash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char random[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // The "$2b$" prefix with a count of 4 asks for bcrypt at its lowest cost, so the bind check in
  // RulesTable stays quick. The salt comes from the fixed bytes given, not from the system. On
  // failure the empty result makes RulesTable's prefix assertion fail.
  if (crypt_gensalt_rn("$2b$", 4, random, sizeof random, setting, sizeof setting) == nullptr) {
    return "";
  }
  // crypt_r needs its crypt_data zeroed before first use, hence the value-initialisation.
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), setting, &data);
  return hash != nullptr ? std::string(hash) : std::string();
}

// The side that owns the binds, as the sessions see it: it keeps every
// order posted to it (the world posts the orders at the end of each
// exchange, as the loop does at the end of its pass).
class RecordingPort final : public SubmitPort {
 public:
  // Moves every order out and clears the batch, so the caller's vector is empty afterwards, as it
  // would be after a real hand-over.
  void post(std::vector<SubmitOrder>& batch) override {
    for (SubmitOrder& o : batch) orders.push_back(std::move(o));
    batch.clear();
  }
  std::vector<SubmitOrder> orders;
};

// One test world: configuration loaded from JSON text in a temporary
// working directory, the shared objects, and the sessions' far ends.
class SessionWorld {
 public:
  // Members are built in declaration order, not in the order of this list: clock_ and port_, then
  // dir_ and cwd_, then the metrics, configuration and queue that take the clock, and deps_ last,
  // which holds references to all of them.
  explicit SessionWorld(const std::string& configText, bool useFake = false)
      : cwd_(dir_.path()),
        metrics_(clock_),
        config_(clock_),
        queue_(metrics_),
        deps_(config_, queue_, metrics_, clock_, false) {
    // Only with useFake do flushed orders reach the RecordingPort. Otherwise the outbox has no
    // destination, and submissions to real target sets come back as no route, as
    // EmptyPoolIsNoRoute checks.
    if (useFake) deps_.orders.setDestination(port_);
    // The configuration file goes into the temporary directory, which cwd_ has already made the
    // working directory, before performLoad runs. The missing flag is not looked at; only the load
    // result is kept.
    testsupport::writeFile(dir_.file("tandrel.conf"), configText);
    bool missing = false;
    loaded_ = config_.performLoad(missing);
  }
  // Sessions go first, while the queue, metrics and deps they reach when destroyed (to requeue
  // deliveries, for one) are still alive. Their far ends close only afterwards.
  ~SessionWorld() {
    sessions_.clear();
    for (int fd : peers_) ::close(fd);
  }

  bool loaded() const { return loaded_; }

  // A session for a connection from ip; returns its index.
  size_t connect(const std::string& ip = "127.0.0.1") {
    // A UNIX stream pair stands in for the TCP connection. The session's end is non-blocking, so
    // run() and flushOutput() never wait.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0) << strerror(errno);
    EXPECT_NE(fcntl(fds[0], F_SETFL, O_NONBLOCK), -1);
    // The fixed port 40000 is what BoardListsBoundSessions expects to see on the status board.
    sessions_.push_back(makeZorbelSession(fds[0], ip, 40000, deps_));
    peers_.push_back(fds[1]);
    return sessions_.size() - 1;
  }

  // The cast relies on makeZorbelSession having built a ZorbelSession.
  ZorbelSession& session(size_t i) { return static_cast<ZorbelSession&>(*sessions_[i]); }
  // Destroys session i as the server does when it closes one.
  void drop(size_t i) { sessions_[i].reset(); }

  // Writes request bytes from the ESME's side, runs the session once and
  // returns what it answered.
  std::vector<Received> exchange(size_t i, const Bytes& request, bool* closed = nullptr) {
    // Sends the whole request, looping over partial writes. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE.
    size_t done = 0;
    while (done < request.size()) {
      ssize_t n = ::send(peers_[i], request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << strerror(errno);
        return {};
      }
      done += static_cast<size_t>(n);
    }
    // One run reads what was sent and answers it. Its result says whether the session wants to be
    // closed, which DeadlineOfTwentySeconds reads.
    bool close = sessions_[i]->run();
    // Orders the session queued during run() are posted only here, as the loop does at the end of
    // its pass; without this flush the RecordingPort sees nothing.
    deps_.orders.flush();
    if (closed != nullptr) *closed = close;
    return readAnswers(i);
  }

  std::vector<Received> readAnswers(size_t i) { return parse(readBytes(i)); }

  // Everything the ESME's end holds right now (never waits).
  Bytes readBytes(size_t i) {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(peers_[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Binds session i; returns the bind_resp status.
  uint32_t bind(size_t i, const std::string& systemId, const std::string& password,
                uint32_t command = BIND_TRANSCEIVER, uint8_t version = 0x34) {
    // Binds always use sequence 1; RulesTable sends its own PDU so it can check the echoed
    // sequence.
    auto answers = exchange(i, pdu(command, 1, bindBody(systemId, password, version)));
    if (answers.size() != 1) {
      ADD_FAILURE() << "bind answered with " << answers.size() << " PDUs";
      // A status no case expects, so the caller's comparison fails as well.
      return 0xFFFFFFFF;
    }
    return answers[0].status;
  }

  // Submits and returns the answers (none when it went upstream).
  std::vector<Received> submit(size_t i, const SubmitSpec& spec, uint32_t seq = 7,
                               uint32_t command = SUBMIT_SM) {
    // The default sequence 7 is what PerESMERulesBeforeGlobal expects to find on each order.
    return exchange(i, pdu(command, seq, submitBody(spec)));
  }

  // What the owner of the binds sends back for an order: the answers go
  // through the delivery the server uses.
  void answer(const SubmitOrder& order, uint32_t status, bool refused) {
    // One answer per call, addressed by the order's session id, sequence and response command. The
    // lookup lambda maps the id back to a live session; a dropped session's slot is null, so its
    // answer finds no session.
    std::vector<OwedAnswer> batch(1);
    batch[0].sessionId = order.sessionId;
    batch[0].sequence = order.sequence;
    batch[0].commandId = order.responseCommandId;
    batch[0].status = status;
    batch[0].refused = refused;
    deliverOwedAnswers(
        batch,
        [&](uint64_t id) -> SMPPSession* {
          for (auto& s : sessions_) {
            if (s && s->id() == id) return s.get();
          }
          return nullptr;
        },
        nullptr);
  }

  // Declared before the members that take it (metrics_, config_), so it is constructed first.
  ManualClock clock_;
  std::shared_ptr<RecordingPort> port_ = std::make_shared<RecordingPort>();

 private:
  // dir_ must precede cwd_, which changes into dir_.path() at construction.
  TempDir dir_;
  ScopedCwd cwd_;

 public:
  MetricsRegistry metrics_;
  ZorbelConfiguration config_;
  DeliverSMQueue queue_;

 public:
  // Declared after the configuration, queue and metrics it references, so they are built before it
  // and destroyed after it.
  ZorbelSessionDeps deps_;

 private:
  bool loaded_ = false;
  std::vector<std::shared_ptr<SMPPSessionServer>> sessions_;
  std::vector<int> peers_;
};

// Builds the configuration JSON. The caller joins the ESME objects with commas. For example,
// esmeConfig("") gives {"base": {"default_binding_enabled": true}, "esme": [], "routes-mt": []}.
std::string esmeConfig(const std::string& esmes, bool defaultBinding = true,
                       const std::string& globalRules = "[]") {
  return std::string("{\"base\": {\"default_binding_enabled\": ") +
         (defaultBinding ? "true" : "false") + "}, \"esme\": [" + esmes +
         "], \"routes-mt\": " + globalRules + "}";
}

// ---------------------------------------------------------------------------

TEST(ZorbelSessionBind, RulesTable) {
  // The hash is made at run time; a failed gensalt yields an empty string and stops the test at
  // the prefix check.
  const std::string hash = bcryptHash("s3cret");
  ASSERT_EQ(hash.substr(0, 4), "$2b$");
  const std::string esmes =
      R"({"systemid": "plain", "password": "secret", "sharedtargetsetid": "P"},)"
      R"({"systemid": "hashed", "password_hash": ")" + hash + R"(", "sharedtargetsetid": "H"},)"
      R"({"systemid": "md5", "password_hash": "$1$abcdefgh$abcdefghijklmnopqrstuv", "sharedtargetsetid": "M"},)"
      R"({"systemid": "[10.0.0.5]acme", "password": "x", "sharedtargetsetid": "A"},)"
      R"({"systemid": "both", "password": "p1", "sharedtargetsetid": "B1"},)"
      R"({"systemid": "[10.0.0.6]both", "password": "p2", "sharedtargetsetid": "B2"},)"
      R"({"systemid": "off", "binding_enabled": false, "sharedtargetsetid": "O"},)"
      R"({"systemid": "net", "allowedips": ["192.168.1.0/24"], "sharedtargetsetid": "N"},)"
      R"({"systemid": "single", "allowedips": ["10.1.1.1"], "sharedtargetsetid": "S"},)"
      R"({"systemid": "zero", "allowedips": ["0.0.0.0/0"], "sharedtargetsetid": "Z"})";

  struct Case {
    const char* name;
    bool defaultBinding;
    const char* ip;
    const char* systemId;
    const char* password;
    uint32_t command;
    uint8_t version;
    uint32_t status;
    // Version the bind_resp's sc_interface_version TLV must carry.
    int tlvVersion;  // -1: no sc_interface_version TLV expected
    const char* sharedSet;
  } cases[] = {
      {"plain good", true, "1.1.1.1", "plain", "secret", BIND_TRANSCEIVER, 0x34, 0, 0x34, "P"},
      {"plain wrong", true, "1.1.1.1", "plain", "Secret", BIND_TRANSCEIVER, 0x34, 0x0D, -1, ""},
      {"plain empty", true, "1.1.1.1", "plain", "", BIND_TRANSCEIVER, 0x34, 0x0D, -1, ""},
      {"password too long to decode", true, "1.1.1.1", "plain", "secret123", BIND_TRANSCEIVER,
       0x34, 0x0D, -1, ""},
      {"bcrypt good", true, "1.1.1.1", "hashed", "s3cret", BIND_TRANSMITTER, 0x34, 0, 0x34, "H"},
      {"bcrypt wrong", true, "1.1.1.1", "hashed", "s3creT", BIND_TRANSMITTER, 0x34, 0x0D, -1, ""},
      {"md5 hash never", true, "1.1.1.1", "md5", "anything", BIND_TRANSMITTER, 0x34, 0x0D, -1, ""},
      {"per-address entry", true, "10.0.0.5", "acme", "x", BIND_RECEIVER, 0x34, 0, 0x34, "A"},
      {"per-address id elsewhere is not open to others", true, "10.0.0.9", "acme", "x",
       BIND_RECEIVER, 0x34, 0x0D, -1, ""},
      {"per-address elsewhere, default off", false, "10.0.0.9", "acme", "x", BIND_RECEIVER, 0x34,
       0x0D, -1, ""},
      {"plain entry before per-address", true, "10.0.0.6", "both", "p1", BIND_TRANSCEIVER, 0x34, 0,
       0x34, "B1"},
      {"per-address password not used", true, "10.0.0.6", "both", "p2", BIND_TRANSCEIVER, 0x34,
       0x0D, -1, ""},
      {"binding disabled", true, "1.1.1.1", "off", "", BIND_TRANSCEIVER, 0x34, 0x0D, -1, ""},
      {"unknown, default on", true, "1.1.1.1", "stranger", "any", BIND_TRANSCEIVER, 0x34, 0, 0x34,
       "default"},
      {"unknown, default off", false, "1.1.1.1", "stranger", "any", BIND_TRANSCEIVER, 0x34, 0x0D,
       -1, ""},
      {"prefix admits", true, "192.168.1.77", "net", "", BIND_TRANSCEIVER, 0x34, 0, 0x34, "N"},
      {"prefix refuses", true, "192.168.2.1", "net", "", BIND_TRANSCEIVER, 0x34, 0x0D, -1, ""},
      {"single address admits", true, "10.1.1.1", "single", "", BIND_TRANSCEIVER, 0x34, 0, 0x34,
       "S"},
      {"single address refuses", true, "10.1.1.2", "single", "", BIND_TRANSCEIVER, 0x34, 0x0D, -1,
       ""},
      {"/0 admits nobody", true, "1.2.3.4", "zero", "", BIND_TRANSCEIVER, 0x34, 0x0D, -1, ""},
      {"transceiver at 3.3", true, "1.1.1.1", "plain", "secret", BIND_TRANSCEIVER, 0x33, 0x0D, -1,
       ""},
      {"transmitter at 3.3", true, "1.1.1.1", "plain", "secret", BIND_TRANSMITTER, 0x33, 0, -1,
       "P"},
      {"version 0x10 runs as 3.4", true, "1.1.1.1", "plain", "secret", BIND_TRANSMITTER, 0x10, 0,
       0x34, "P"},
      {"version 5.0", true, "1.1.1.1", "plain", "secret", BIND_TRANSCEIVER, 0x50, 0, 0x50, "P"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own world, so earlier binds leave no sessions, counters or board entries
    // behind.
    SessionWorld world(esmeConfig(esmes, c.defaultBinding));
    ASSERT_TRUE(world.loaded());
    size_t s = world.connect(c.ip);
    auto answers =
        world.exchange(s, pdu(c.command, 3, bindBody(c.systemId, c.password, c.version)));
    ASSERT_EQ(answers.size(), 1u);
    const Received& r = answers[0];
    // The answer's command is the request's with the response bit set, and it echoes the request's
    // sequence 3.
    EXPECT_EQ(r.id, c.command | kResponseBit);
    EXPECT_EQ(r.seq, 3u);
    EXPECT_EQ(r.status, c.status);
    // A refused bind answers with a header only and leaves the session unbound, so later rows of
    // the same world would still be able to bind.
    if (c.status != 0) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(world.session(s).bindState(), kUnbound);
      continue;
    }
    // A successful bind_resp body is the system_id the server gives as a C string, followed by the
    // sc_interface_version TLV from 3.4 on.
    Bytes expected = cstr("KorvanixSMSC");
    if (c.tlvVersion >= 0) {
      Bytes t = tlv(kTagScInterfaceVersion, {uint8_t(c.tlvVersion)});
      expected.insert(expected.end(), t.begin(), t.end());
    }
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(world.session(s).sharedTargetSet(), c.sharedSet);
    EXPECT_EQ(world.session(s).closingTimeUs(), 0u);
    const std::string registered = world.session(s).esmeKey();
    // The session is known under the key of the entry that admitted it, so
    // receipts and MO queued for "[ip]system_id" reach it.
    const std::string expectedKey = std::string(c.sharedSet) == "A"
                                        ? std::string("[") + c.ip + "]" + c.systemId
                                        : std::string(c.systemId);
    EXPECT_EQ(registered, expectedKey);
    EXPECT_EQ(world.session(s).esmeKey(), expectedKey);
    // A second bind on the bound session is refused as already bound.
    auto again = world.exchange(s, pdu(c.command, 4, bindBody(c.systemId, c.password, c.version)));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].status, ESME_RALYBND);
  }
}

// Both binds run on the same connection: the refused first bind does not close it, so the second
// succeeds. The attempt total counts both; the gauge counts one session.
TEST(ZorbelSessionBind, AttemptMetrics) {
  SessionWorld world(esmeConfig(R"({"systemid": "e", "password": "pw", "sharedtargetsetid": "X"})"));
  ASSERT_TRUE(world.loaded());
  size_t a = world.connect();
  EXPECT_EQ(world.bind(a, "e", "bad"), ESME_RBINDFAIL);
  EXPECT_EQ(world.bind(a, "e", "pw"), ESME_ROK);
  EXPECT_EQ(world.metrics_.counterValue("smppDownstreamBindAttemptTotal"), 2u);
  EXPECT_EQ(world.metrics_.counterValue("smppDownstreamBindAttempt{result=\"success\"}"), 1u);
  EXPECT_EQ(world.metrics_.counterValue("smppDownstreamBindAttempt{result=\"fail\"}"), 1u);
  EXPECT_EQ(world.metrics_.gaugeValue("downstreamSMPPSessions"), 1u);
}

// The gauge counts connections, bound or not: two unbound sessions give 2. The empty "esme" list
// still loads.
TEST(ZorbelSessionBind, SessionsGaugeFollowsLifetime) {
  SessionWorld world(esmeConfig(""));
  world.connect();
  world.connect();
  EXPECT_EQ(world.metrics_.gaugeValue("downstreamSMPPSessions"), 2u);
}

// The status board lists accepted binds only, with what the page shows, and
// forgets a session when it unbinds or closes.
TEST(ZorbelSessionBind, BoardListsBoundSessions) {
  // This system_id holds markup and quotes; the rows below expect the board to keep it byte for
  // byte. Open binds are off, so only the two configured entries can bind.
  SessionWorld world(esmeConfig(R"({"systemid": "<b>\"x\"</b>", "password": "pw", "sharedtargetsetid": "X"},
                                   {"systemid": "r", "password": "pw", "sharedtargetsetid": "X"})",
                                false));
  ASSERT_TRUE(world.loaded());
  // The board reads each ESME's waiting depth from queue_.
  BoundESMEBoard board(world.queue_);
  // Set before any bind, since a session lists itself when its bind is accepted.
  world.deps_.boundESMEs = &board;
  const uint64_t bindUs = world.clock_.nowUs();
  size_t a = world.connect("127.0.0.9");
  size_t b = world.connect();
  size_t c = world.connect();
  // Row order follows bind order: a, then b five seconds later. The refused bind of c adds no row.
  EXPECT_EQ(world.bind(a, "<b>\"x\"</b>", "pw"), ESME_ROK);
  world.clock_.advanceUs(5000000);
  EXPECT_EQ(world.bind(b, "r", "pw", BIND_RECEIVER), ESME_ROK);
  EXPECT_EQ(world.bind(c, "r", "wrong"), ESME_RBINDFAIL);
  const uint8_t body[] = {1, 2, 3};
  // One waiting entry under "r" gives row b a depth of 1, while a's depth stays 0.
  ASSERT_TRUE(world.queue_.push("r", body, sizeof body));

  std::vector<BoundESMEStatus> rows;
  board.boundESMEs(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].systemId, "<b>\"x\"</b>");
  EXPECT_EQ(rows[0].metricsLabel, "<b>\"x\"</b>");
  EXPECT_EQ(rows[0].address, "127.0.0.9");
  EXPECT_EQ(rows[0].port, 40000);
  EXPECT_EQ(rows[0].bindCommandId, BIND_TRANSCEIVER);
  EXPECT_EQ(rows[0].boundSinceUs, bindUs);
  EXPECT_EQ(rows[0].deliverQueueDepth, 0u);
  EXPECT_EQ(rows[1].systemId, "r");
  EXPECT_EQ(rows[1].bindCommandId, BIND_RECEIVER);
  EXPECT_EQ(rows[1].boundSinceUs, bindUs + 5000000);
  EXPECT_EQ(rows[1].deliverQueueDepth, 1u);

  // Unbinding takes the session off the board; binding again puts it back.
  auto answers = world.exchange(a, pdu(UNBIND, 9));
  ASSERT_EQ(answers.size(), 1u);
  board.boundESMEs(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].systemId, "r");
  EXPECT_EQ(world.bind(a, "<b>\"x\"</b>", "pw", BIND_TRANSMITTER), ESME_ROK);
  EXPECT_EQ(board.size(), 2u);
  // A closed session leaves it.
  world.drop(b);
  world.drop(a);
  EXPECT_EQ(board.size(), 0u);
  // The board goes before the world's remaining session does.
  world.deps_.boundESMEs = nullptr;
}

// The bind deadline counts from each session's construction. One microsecond before it, bound
// binds and idle is still open. At the deadline, idle and refused both ask to close, since a
// refused bind leaves the session unbound, while bound stays.
TEST(ZorbelSessionBind, DeadlineOfTwentySeconds) {
  SessionWorld world(esmeConfig(R"({"systemid": "e", "password": "pw", "sharedtargetsetid": "X"})"));
  size_t bound = world.connect();
  size_t idle = world.connect();
  size_t refused = world.connect();
  EXPECT_EQ(world.bind(refused, "e", "wrong"), ESME_RBINDFAIL);
  world.clock_.advanceUs(SMPP::kBindDeadlineUs - 1);
  EXPECT_EQ(world.bind(bound, "e", "pw"), ESME_ROK);
  EXPECT_FALSE(world.session(idle).run());
  world.clock_.advanceUs(1);
  EXPECT_TRUE(world.session(idle).run());
  EXPECT_TRUE(world.session(refused).run());
  EXPECT_FALSE(world.session(bound).run());
}

// ---------------------------------------------------------------------------

const char* kSimESME =
    R"({"systemid": "sim", "password": "pw", "tpslimit": 10, "sharedtargetsetid": "INTERNAL_SMSC_SIM"})";

// kSimESME allows 10 submissions per second and routes to the simulator, which answers at once.
// Ten submissions 1 ms apart pass. The eleventh, at about 510 ms, gets ESME_RTHROTTLED with an
// empty body and is counted globally and for "sim".
TEST(ZorbelSessionSubmit, ThrottleWithinOneSecondAndRecovery) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "sim", "pw"), ESME_ROK);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    world.clock_.advanceUs(1000);
    auto a = world.submit(s, SubmitSpec{}, i);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].status, ESME_ROK);
  }
  world.clock_.advanceUs(500000);
  auto throttled = world.submit(s, SubmitSpec{}, 11);
  ASSERT_EQ(throttled.size(), 1u);
  EXPECT_EQ(throttled[0].id, SUBMIT_SM_RESP);
  EXPECT_EQ(throttled[0].status, ESME_RTHROTTLED);
  EXPECT_TRUE(throttled[0].body.empty());
  EXPECT_EQ(world.metrics_.counterValue("smppSubmitSMThrottle"), 1u);
  EXPECT_EQ(world.metrics_.counterValue("smppSubmitSMThrottle_ESME{esme=\"sim\"}"), 1u);

  // About 1.010 s after the first submission the window has moved on and the next submission
  // passes. The totals count all 12 submissions, the throttled one included.
  world.clock_.advanceUs(500000);  // more than one second since the window opened
  auto recovered = world.submit(s, SubmitSpec{}, 12);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].status, ESME_ROK);
  EXPECT_EQ(world.session(s).throttle().lastSecondCount(), 12u);
  EXPECT_EQ(world.metrics_.counterValue("smppSubmitSMTotal"), 12u);
  EXPECT_EQ(world.metrics_.counterValue("smppSubmitSM_ESME{esme=\"sim\"}"), 12u);
}

// The limit is cached per session and looked up again when the
// configuration generation moves: a change made the way the REST API makes
// it (under the lock, then touchGeneration) is in force at the next
// submission, with the clock standing still.
TEST(ZorbelSessionSubmit, LimitChangeAppliesAtTheNextSubmission) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "sim", "pw"), ESME_ROK);
  // Changes the limit the way the REST path does: under configLock, then touchGeneration. at()
  // throws if "sim" is not configured.
  auto setLimit = [&](uint16_t limit) {
    std::lock_guard<std::mutex> lock(world.config_.configLock);
    world.config_.confESME.at("sim").tpsLimit = limit;
    world.config_.touchGeneration();
  };
  uint32_t seq = 1;
  auto statuses = [&](int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) {
      auto a = world.submit(s, SubmitSpec{}, seq++);
      out.push_back(a.size() == 1 ? a[0].status : 0xFFFFFFFF);
    }
    return out;
  };
  // The clock stands still from here on, so every count below falls in one window.
  world.clock_.advanceUs(1000);
  EXPECT_EQ(statuses(3), (std::vector<uint32_t>{ESME_ROK, ESME_ROK, ESME_ROK}));
  // Three already counted at a limit of 3: the fourth is throttled. The expectations then require
  // the throttled one to count too. At 6 the window holds 4, two more reach 6, and the third is
  // over the limit.
  setLimit(3);  // three already counted in this window
  EXPECT_EQ(statuses(1), (std::vector<uint32_t>{ESME_RTHROTTLED}));
  setLimit(6);
  EXPECT_EQ(statuses(3), (std::vector<uint32_t>{ESME_ROK, ESME_ROK, ESME_RTHROTTLED}));
}

TEST(ZorbelSessionSubmit, DestinationMustBeNumeric) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "sim", "pw"), ESME_ROK);
  struct Case {
    const char* destination;
    uint32_t status;
  } cases[] = {{"447700900123", ESME_ROK}, {"X12", ESME_RINVDSTADR}, {"44 77", ESME_ROK}};
  uint32_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    SubmitSpec spec;
    spec.destination = c.destination;
    auto a = world.submit(s, spec, seq++);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].status, c.status);
  }
}

TEST(ZorbelSessionSubmit, EmptyPoolIsNoRoute) {
  // Target set "real" with no order destination is no route: submit_sm gets 0x45
  // (ESME_RSUBMITFAIL) at once, and so does data_sm.
  SessionWorld world(esmeConfig(R"({"systemid": "e", "sharedtargetsetid": "real"})"));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "e", ""), ESME_ROK);
  auto a = world.submit(s, SubmitSpec{}, 5);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].id, SUBMIT_SM_RESP);
  EXPECT_EQ(a[0].status, ESME_RSUBMITFAIL);
  EXPECT_EQ(a[0].seq, 5u);
  // data_sm is answered with data_sm_resp.
  auto d = world.exchange(s, pdu(DATA_SM, 6,
                                 cat({cstr(""), Bytes{1, 1}, cstr("A"), Bytes{1, 1},
                                      cstr("4477"), Bytes{0, 0, 0}})));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].id, DATA_SM_RESP);
  EXPECT_EQ(d[0].status, ESME_RSUBMITFAIL);
  // Both refusals count as no route, globally and for "e".
  EXPECT_EQ(world.metrics_.counterValue("smppSubmitSMNoRoute"), 2u);
  EXPECT_EQ(world.metrics_.counterValue("smppSubmitSMNoRoute_ESME{esme=\"e\"}"), 2u);
}

TEST(ZorbelSessionSubmit, ReceiverCannotSubmit) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  // A receiver bind cannot submit; the answer is ESME_RINVBNDSTS.
  ASSERT_EQ(world.bind(s, "sim", "pw", BIND_RECEIVER), ESME_ROK);
  auto a = world.submit(s, SubmitSpec{});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].status, ESME_RINVBNDSTS);
}

TEST(ZorbelSessionRouting, PerESMERulesBeforeGlobal) {
  // Global rule: country prefix 44 goes to A. The ESME's own rule sends exactly 447700900123 to B.
  // 447700900123 matches both and gets B, so the ESME's rules are tried first; 447700900124 falls
  // to A; 331234 matches nothing and goes to the shared set.
  const std::string global =
      R"([{"criteria": {"match": "destination", "type": "country", "value": "44"}, "targetset": "A"}])";
  const std::string esme =
      R"({"systemid": "e", "sharedtargetsetid": "SHARED", "routes-mt": [)"
      R"({"criteria": {"match": "destination", "type": "exact", "value": "447700900123"}, "targetset": "B"}]})";
  SessionWorld world(esmeConfig(esme, true, global), true);
  ASSERT_TRUE(world.loaded());
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "e", ""), ESME_ROK);
  struct Case {
    const char* destination;
    const char* targetSet;
  } cases[] = {{"447700900123", "B"}, {"447700900124", "A"}, {"331234", "SHARED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    SubmitSpec spec;
    spec.destination = c.destination;
    // Cleared per row, so orders[0] is this row's single order.
    world.port_->orders.clear();
    // No answer yet: the owner of the binds answers later, through the relay.
    EXPECT_TRUE(world.submit(s, spec).empty());  // answered later by the relay
    ASSERT_EQ(world.port_->orders.size(), 1u);
    const SubmitOrder& o = world.port_->orders[0];
    EXPECT_EQ(*o.targetSet, c.targetSet);
    EXPECT_EQ(*o.systemId, "e");
    EXPECT_EQ(*o.esmeKey, "e");  // the receipts' owner
    EXPECT_EQ(o.sequence, 7u);
    // The session id and sequence are what let the relay's answer find this session and
    // submission.
    EXPECT_EQ(o.sessionId, world.session(s).id());
    EXPECT_EQ(o.responseCommandId, SUBMIT_SM_RESP);
    // The body is the submission as it goes upstream.
    T_SubmitSM decoded;
    uint32_t status = 0;
    // The order's body must decode as a submit_sm whose destination is the one submitted.
    ASSERT_TRUE(decodeSubmitSM(SUBMIT_SM, o.body(), o.bodyLength(), decoded, false, status, 0));
    EXPECT_EQ(decoded.destination_addr, c.destination);
  }
}

// ---------------------------------------------------------------------------

class ConcatenationTest : public ::testing::Test {
 protected:
  // Uses the recording port, so every submission becomes an order to target set "T", answered only
  // through answer().
  ConcatenationTest() : world_(esmeConfig(R"({"systemid": "e", "sharedtargetsetid": "T"})"), true) {
    session_ = world_.connect();
    EXPECT_EQ(world_.bind(session_, "e", ""), ESME_ROK);
  }

  // esm_class 0x40 marks a UDH at the start of short_message. The UDH has length 5, information
  // element 0x00 (8-bit concatenation reference) of length 3, then the reference, part count and
  // part number, followed by the text 'x'.
  static SubmitSpec udhPart(uint8_t ref, uint8_t total, uint8_t part) {
    SubmitSpec spec;
    spec.esmClass = 0x40;
    spec.shortMessage = {5, 0x00, 3, ref, total, part, 'x'};
    return spec;
  }
  // The reference TLV deliberately last.
  static SubmitSpec sarPart(uint16_t ref, uint8_t total, uint8_t part) {
    SubmitSpec spec;
    spec.tlvs = cat({tlv(0x020E, {total}), tlv(0x020F, {part}),
                     tlv(0x020C, {uint8_t(ref >> 8), uint8_t(ref)})});
    return spec;
  }

  SessionWorld world_;
  size_t session_ = 0;
};

// The parts of one message name the same key and their count, so the owner
// of the binds can keep them on one bind; other messages are not marked.
TEST_F(ConcatenationTest, PartsOfOneMessageShareTheirKey) {
  // Each part is followed by an unrelated submission, so orders at even indices are parts, with a
  // total of 3 and orders[0]'s key, and odd ones are unmarked.
  struct Case {
    const char* name;
    std::vector<SubmitSpec> parts;
  } cases[] = {
      {"udh", {udhPart(9, 3, 1), udhPart(9, 3, 2), udhPart(9, 3, 3)}},
      {"sar", {sarPart(0x1234, 3, 1), sarPart(0x1234, 3, 2), sarPart(0x1234, 3, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.port_->orders.clear();
    SubmitSpec other;
    other.destination = "331234";
    for (const SubmitSpec& part : c.parts) {
      EXPECT_TRUE(world_.submit(session_, part).empty());
      EXPECT_TRUE(world_.submit(session_, other).empty());
    }
    const auto& orders = world_.port_->orders;
    ASSERT_EQ(orders.size(), 6u);
    for (size_t i = 0; i < 6; i += 2) {
      EXPECT_TRUE(orders[i].concatenated);
      EXPECT_EQ(orders[i].totalParts, 3u);
      EXPECT_EQ(orders[i].concatKey, orders[0].concatKey);
      EXPECT_FALSE(orders[i + 1].concatenated);
    }
  }
  // Another reference is another message.
  world_.port_->orders.clear();
  // Reference 10 and reference 9 must give different keys, even with the same count and part
  // number.
  EXPECT_TRUE(world_.submit(session_, udhPart(10, 3, 1)).empty());
  EXPECT_TRUE(world_.submit(session_, udhPart(9, 3, 1)).empty());
  ASSERT_EQ(world_.port_->orders.size(), 2u);
  EXPECT_NE(world_.port_->orders[0].concatKey, world_.port_->orders[1].concatKey);
  // 3 UDH parts + 3 SAR parts + 2 single parts below = 8 concatenated submissions.
  EXPECT_EQ(world_.metrics_.counterValue("smppSubmitSMConcatenated"), 8u);
  EXPECT_EQ(world_.metrics_.counterValue("smppSubmitSMConcatenated_ESME{esme=\"e\"}"), 8u);
}

// No bind took it: the refusal comes back as 0x45 and counts as no route,
// as a submission to an empty pool does; a data_sm gets data_sm_resp.
TEST_F(ConcatenationTest, ARefusalFromTheBindsIsNoRoute) {
  // Both go upstream, so neither is answered here; the data_sm's order carries DATA_SM_RESP as its
  // response command.
  EXPECT_TRUE(world_.submit(session_, SubmitSpec{}, 5).empty());
  EXPECT_TRUE(world_.exchange(session_, pdu(DATA_SM, 6,
                                            cat({cstr(""), Bytes{1, 1}, cstr("A"), Bytes{1, 1},
                                                 cstr("4477"), Bytes{0, 0, 0}})))
                  .empty());
  ASSERT_EQ(world_.port_->orders.size(), 2u);
  EXPECT_EQ(world_.port_->orders[1].responseCommandId, DATA_SM_RESP);
  // refused=true answers each order as a refusal by the binds. The responses reach the session
  // through deliverOwedAnswers and are then read from its socket.
  for (const SubmitOrder& o : world_.port_->orders) world_.answer(o, ESME_RSUBMITFAIL, true);
  auto a = world_.readAnswers(session_);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].id, SUBMIT_SM_RESP);
  EXPECT_EQ(a[0].seq, 5u);
  EXPECT_EQ(a[0].status, ESME_RSUBMITFAIL);
  EXPECT_TRUE(a[0].body.empty());
  EXPECT_EQ(a[1].id, DATA_SM_RESP);
  EXPECT_EQ(a[1].seq, 6u);
  // The two refusals count as no route, in the same counters an empty pool uses.
  EXPECT_EQ(world_.metrics_.counterValue("smppSubmitSMNoRoute"), 2u);
  EXPECT_EQ(world_.metrics_.counterValue("smppSubmitSMNoRoute_ESME{esme=\"e\"}"), 2u);
}

// ---------------------------------------------------------------------------

// Splits a receipt deliver_sm body into its short message and TLV list.
struct ReceiptView {
  // The short message without its last byte, the TLV tags in order, and the raw value of
  // receipted_message_id.
  std::string text;
  std::vector<uint16_t> tags;
  Bytes receiptedId;
};

// Walks a deliver_sm: service_type, source TON/NPI and address, destination TON/NPI and address.
// Then esm_class (0x04 for a receipt), protocol_id and priority_flag; the schedule and validity
// strings; registered_delivery, replace_if_present, data_coding and sm_default_msg_id; then
// sm_length, the message and the TLVs. Every byte must be used up.
ReceiptView viewReceipt(const Bytes& body) {
  ReceiptView v;
  size_t pos = 0;
  // Moves past the next NUL; at the end of the body it leaves pos one past the size.
  auto skipCString = [&] {
    while (pos < body.size() && body[pos] != 0) ++pos;
    ++pos;
  };
  skipCString();  // service_type
  pos += 2;
  skipCString();  // source (our destination)
  pos += 2;
  skipCString();
  EXPECT_EQ(body.at(pos), 0x04);  // esm_class: receipt
  pos += 3;
  skipCString();
  skipCString();
  pos += 4;
  size_t smLength = body.at(pos++);
  // The last byte of short_message is left out of text.
  v.text.assign(body.begin() + pos, body.begin() + pos + smLength - 1);
  pos += smLength;
  while (pos + 4 <= body.size()) {
    uint16_t tag = uint16_t(body[pos] << 8 | body[pos + 1]);
    size_t len = size_t(body[pos + 2] << 8 | body[pos + 3]);
    v.tags.push_back(tag);
    // Only receipted_message_id's value is kept, NUL included, so it compares against cstr(id).
    if (tag == kTagReceiptedMessageId) {
      v.receiptedId.assign(body.begin() + pos + 4, body.begin() + pos + 4 + len);
    }
    pos += 4 + len;
  }
  EXPECT_EQ(pos, body.size());
  return v;
}

// From 3.4 on, the receipt carries message_state, network_error_code and receipted_message_id in
// that order; at 3.3 it carries none.
TEST(ZorbelSessionSimulator, IdAndReceiptByVersion) {
  struct Case {
    const char* name;
    uint8_t version;
    std::vector<uint16_t> tags;
  } cases[] = {
      {"3.4: three TLVs", 0x34, {kTagMessageState, kTagNetworkErrorCode, kTagReceiptedMessageId}},
      {"3.3: no TLVs", 0x33, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWorld world(esmeConfig(kSimESME));
    size_t tx = world.connect();
    ASSERT_EQ(world.bind(tx, "sim", "pw", BIND_TRANSMITTER, c.version), ESME_ROK);
    SubmitSpec spec;
    spec.registeredDelivery = 1;
    auto a = world.submit(tx, spec, 21);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].status, ESME_ROK);
    // The simulator's id is kSimulatorMessageIdLength alphanumeric characters plus the NUL.
    ASSERT_EQ(a[0].body.size(), kSimulatorMessageIdLength + 1);
    EXPECT_EQ(a[0].body.back(), 0);
    std::string id(a[0].body.begin(), a[0].body.end() - 1);
    for (char ch : id) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << id;
    // One receipt waits under "sim" because registered_delivery is 1.
    EXPECT_EQ(world.queue_.size("sim"), 1u);

    // A transmitter never receives; a receiver bind of the ESME does.
    bool sent = true;
    // The transmitter returns false (it never asks to close) and sends nothing. A receiver bind of
    // the same ESME then gets the receipt.
    EXPECT_FALSE(world.session(tx).deliverPending(world.clock_.nowUs(), sent));
    EXPECT_FALSE(sent);
    size_t rx = world.connect();
    ASSERT_EQ(world.bind(rx, "sim", "pw", BIND_RECEIVER, 0x34), ESME_ROK);
    EXPECT_FALSE(world.session(rx).deliverPending(world.clock_.nowUs(), sent));
    EXPECT_TRUE(sent);
    auto delivered = world.readAnswers(rx);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].id, DELIVER_SM);
    ReceiptView v = viewReceipt(delivered[0].body);
    // The receipt text starts with the id given in submit_sm_resp and reports one delivered part
    // with state DELIVRD and error 000.
    EXPECT_EQ(v.text.rfind("id:" + id + " sub:000 dlvrd:001 ", 0), 0u) << v.text;
    EXPECT_NE(v.text.find(" stat:DELIVRD err:000 text:"), std::string::npos) << v.text;
    EXPECT_EQ(v.tags, c.tags);
    if (!c.tags.empty()) {
      EXPECT_EQ(v.receiptedId, cstr(id));
    }
    // size counts waiting entries only; the receipt is in flight, not waiting, so the size is 0
    // and the gauge is 0.
    EXPECT_EQ(world.queue_.size("sim"), 0u);
    EXPECT_EQ(world.metrics_.gaugeValue("sysDeliverSMQueue_fifo_queue_size"), 0u);
  }
}

TEST(ZorbelSessionSimulator, ReceiptOnlyWhenAskedFor) {
  struct Case {
    uint8_t registeredDelivery;
    size_t receipts;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.registeredDelivery));
    SessionWorld world(esmeConfig(kSimESME));
    size_t s = world.connect();
    ASSERT_EQ(world.bind(s, "sim", "pw"), ESME_ROK);
    SubmitSpec spec;
    spec.registeredDelivery = c.registeredDelivery;
    auto a = world.submit(s, spec);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].status, ESME_ROK);
    EXPECT_EQ(world.queue_.size("sim"), c.receipts);
  }
}

// ---------------------------------------------------------------------------

TEST(ZorbelSessionDeliver, RefusedBodyGoesBackToTheFront) {
  // Both sessions bind as the same ESME, so they share the "sim" queue.
  SessionWorld world(esmeConfig(kSimESME));
  size_t dead = world.connect();
  size_t alive = world.connect();
  ASSERT_EQ(world.bind(dead, "sim", "pw", BIND_RECEIVER), ESME_ROK);
  ASSERT_EQ(world.bind(alive, "sim", "pw", BIND_TRANSCEIVER), ESME_ROK);
  const Bytes first = {'f', 'i', 'r', 's', 't'}, second = {'s', 'e', 'c'};
  world.queue_.push("sim", first.data(), first.size());
  world.queue_.push("sim", second.data(), second.size());

  // After markDead the send fails: the body goes back to the front, nothing counts as sent, and
  // each of the three failure counters rises by one.
  world.session(dead).markDead();
  bool sent = true;
  EXPECT_FALSE(world.session(dead).deliverPending(world.clock_.nowUs(), sent));
  EXPECT_FALSE(sent);
  EXPECT_EQ(world.queue_.size("sim"), 2u);
  EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMSendFail"), 1u);
  EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMSendFail_ESME{esme=\"sim\"}"), 1u);
  EXPECT_EQ(world.metrics_.counterValue("sockets_smpp_DN_DeliverSM_sendFail"), 1u);

  // The live session then gets first and second in their queued order, each with its own sequence.
  // The third call finds nothing waiting and sends nothing.
  EXPECT_FALSE(world.session(alive).deliverPending(world.clock_.nowUs(), sent));
  EXPECT_TRUE(sent);
  EXPECT_FALSE(world.session(alive).deliverPending(world.clock_.nowUs(), sent));
  EXPECT_TRUE(sent);
  EXPECT_FALSE(world.session(alive).deliverPending(world.clock_.nowUs(), sent));
  EXPECT_FALSE(sent);
  auto got = world.readAnswers(alive);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, first);
  EXPECT_EQ(got[1].body, second);
  EXPECT_NE(got[0].seq, got[1].seq);
  EXPECT_EQ(world.session(alive).deliveredCount(), 2u);
}

TEST(ZorbelSessionDeliver, WaitsWhileOutputIsAboveTheSoftLimit) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "sim", "pw", BIND_RECEIVER), ESME_ROK);
  // Eight 60000-byte bodies are more than the socket buffer plus the soft limit can hold, so
  // delivery stops before all eight are sent.
  const Bytes big(60000, 'b');
  for (int i = 0; i < 8; ++i) world.queue_.push("sim", big.data(), big.size());

  // Nobody reads the peer end: the kernel buffer fills, then the session's
  // own output grows until it passes the soft limit and delivery pauses.
  bool sent = true;
  int delivered = 0;
  while (delivered < 8) {
    world.session(s).deliverPending(world.clock_.nowUs(), sent);
    if (!sent) break;
    ++delivered;
  }
  // Once sent is false, the output is at or above the soft limit, and the queue still holds
  // exactly the bodies not yet sent.
  ASSERT_LT(delivered, 8);
  EXPECT_GE(world.session(s).unsentBytes(), kDeliverySoftLimitBytes);
  EXPECT_EQ(world.queue_.size("sim"), size_t(8 - delivered));

  // Once the peer reads and the output drains, delivery resumes.
  Bytes stream = world.readBytes(s);
  // Reading and flushing in turn empties the session's own output buffer; until it is empty, more
  // output could stop delivery again.
  while (world.session(s).wantsWrite()) {
    ASSERT_TRUE(world.session(s).flushOutput());
    Bytes more = world.readBytes(s);
    stream.insert(stream.end(), more.begin(), more.end());
  }
  // Once the output is drained, one more delivery goes out. The stream then holds delivered + 1
  // whole PDUs, each with the full body.
  world.session(s).deliverPending(world.clock_.nowUs(), sent);
  EXPECT_TRUE(sent);
  Bytes last = world.readBytes(s);
  stream.insert(stream.end(), last.begin(), last.end());
  auto received = parse(stream);
  ASSERT_EQ(received.size(), size_t(delivered + 1));
  for (const Received& r : received) EXPECT_EQ(r.body, big);
}

TEST(ZorbelSessionDeliver, DeliverSMRespIsCounted) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "sim", "pw", BIND_RECEIVER), ESME_ROK);
  Bytes resp(kHeaderLength);
  // A deliver_sm_resp with status 0x45 and sequence 9, for which no deliver_sm was sent. It gets
  // no answer but is still counted in both totals and for "sim".
  encodeHeader(resp.data(), 0, DELIVER_SM_RESP, 0x45, 9);
  EXPECT_TRUE(world.exchange(s, resp).empty());
  EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMResp"), 1u);
  EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMRespTotal"), 1u);
  EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMResp_ESME{esme=\"sim\"}"), 1u);
}

// The ESME's answer decides what leaves the queue: an ack removes the
// entry, a retry-later status puts it back at the front and pauses the
// session, a permanent error drops it.
TEST(ZorbelSessionDeliver, AnswersDecideWhatLeavesTheQueue) {
  // Two entries are queued and the first is sent. OK removes it, leaving 1 waiting. Throttled or
  // queue-full puts it back at the front, leaving 2, and pauses delivery. 0x45 drops it (1
  // waiting) and counts one refusal.
  struct Case {
    uint32_t status;
    size_t queuedAfter;  // entries waiting after the answer
    bool resentAfterPause;
    uint64_t refused;
  } cases[] = {
      {ESME_ROK, 1, false, 0},
      {ESME_RTHROTTLED, 2, true, 0},
      {ESME_RMSGQFUL, 2, true, 0},
      {0x45, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SessionWorld world(esmeConfig(kSimESME));
    size_t s = world.connect();
    ASSERT_EQ(world.bind(s, "sim", "pw", BIND_RECEIVER), ESME_ROK);
    const Bytes first = {'o', 'n', 'e'}, second = {'t', 'w', 'o'};
    world.queue_.push("sim", first.data(), first.size());
    world.queue_.push("sim", second.data(), second.size());
    bool sent = false;
    world.session(s).deliverPending(world.clock_.nowUs(), sent);
    ASSERT_TRUE(sent);
    auto got = world.readAnswers(s);
    ASSERT_EQ(got.size(), 1u);
    // The sent entry stays in the queue as in flight until the ESME answers.
    EXPECT_EQ(world.queue_.inFlight(), 1u);

    Bytes resp(kHeaderLength);
    encodeHeader(resp.data(), 0, DELIVER_SM_RESP, c.status, got[0].seq);
    world.exchange(s, resp);
    EXPECT_EQ(world.queue_.inFlight(), 0u);
    EXPECT_EQ(world.queue_.size("sim"), c.queuedAfter);
    EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMRespRefused"), c.refused);

    // During a pause nothing is sent, so sent is false exactly when the answer asked to retry
    // later.
    world.session(s).deliverPending(world.clock_.nowUs(), sent);
    EXPECT_EQ(sent, !c.resentAfterPause);
    if (c.resentAfterPause) {
      // After kDeliverRetryPauseUs the first body is sent again and counted as a resend.
      world.clock_.advanceUs(ZorbelSession::kDeliverRetryPauseUs);
      world.session(s).deliverPending(world.clock_.nowUs(), sent);
      ASSERT_TRUE(sent);
      auto again = world.readAnswers(s);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].body, first);
      EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMResend"), 1u);
    } else {
      auto next = world.readAnswers(s);
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].body, second);
      EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMResend"), 0u);
    }
  }
}

// Unanswered deliver_sm are not lost: an overdue answer or a session that
// ends puts them back at the front, in their order, for the next session.
TEST(ZorbelSessionDeliver, UnansweredDeliveriesGoBackInOrder) {
  SessionWorld world(esmeConfig(kSimESME));
  size_t s = world.connect();
  ASSERT_EQ(world.bind(s, "sim", "pw", BIND_RECEIVER), ESME_ROK);
  // Three one-byte bodies: a, b, c.
  for (char c : std::string("abc")) world.queue_.push("sim", reinterpret_cast<uint8_t*>(&c), 1);
  bool sent = true;
  world.session(s).deliverPending(world.clock_.nowUs(), sent);
  ASSERT_TRUE(sent);
  world.clock_.advanceUs(1000);
  world.session(s).deliverPending(world.clock_.nowUs(), sent);
  ASSERT_TRUE(sent);
  EXPECT_EQ(world.session(s).deliveriesInFlight(), 2u);
  EXPECT_EQ(world.queue_.size("sim"), 1u);
  // The loop sleeps until the first time-out at most.
  const uint64_t timeoutUs = uint64_t(kResponseTimeoutS) * 1000000;
  const uint64_t firstSentUs = world.clock_.nowUs() - 1000;
  EXPECT_EQ(world.session(s).nextDeadlineUs(), firstSentUs + timeoutUs);

  // Only the first is overdue after exactly the response timeout.
  world.clock_.advanceUs(uint64_t(kResponseTimeoutS) * 1000000 - 1000);
  EXPECT_FALSE(world.session(s).timedCheck());
  EXPECT_EQ(world.session(s).deliveriesInFlight(), 1u);
  EXPECT_EQ(world.queue_.size("sim"), 2u);
  EXPECT_EQ(world.session(s).nextDeadlineUs(), firstSentUs + 1000 + timeoutUs);

  // The session goes: the second comes back too, ahead of the first again.
  size_t next = world.connect();
  // Destroying the session puts b back too, leaving nothing in flight and three waiting. A new
  // receiver gets a, b, c in the original order; a and b count as two resends.
  world.drop(s);
  EXPECT_EQ(world.queue_.inFlight(), 0u);
  ASSERT_EQ(world.queue_.size("sim"), 3u);
  ASSERT_EQ(world.bind(next, "sim", "pw", BIND_RECEIVER), ESME_ROK);
  std::string order;
  for (int i = 0; i < 3; ++i) {
    world.session(next).deliverPending(world.clock_.nowUs(), sent);
    ASSERT_TRUE(sent);
  }
  for (const Received& r : world.readAnswers(next)) order += static_cast<char>(r.body.at(0));
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(world.metrics_.counterValue("smppDeliverSMResend"), 2u);
}

// An ESME configured for one address gets what is queued under its
// "[ip]system_id" key (MO routes and fallback receipts use that key).
TEST(ZorbelSessionDeliver, PerAddressESMEReceivesItsQueue) {
  SessionWorld world(esmeConfig(
      R"({"systemid": "[10.0.0.5]acme", "password": "x", "sharedtargetsetid": "INTERNAL_SMSC_SIM"})"));
  const Bytes body = {'m', 'o'};
  world.queue_.push("[10.0.0.5]acme", body.data(), body.size());
  size_t s = world.connect("10.0.0.5");
  ASSERT_EQ(world.bind(s, "acme", "x", BIND_RECEIVER), ESME_ROK);
  bool sent = false;
  world.session(s).deliverPending(world.clock_.nowUs(), sent);
  ASSERT_TRUE(sent);
  auto got = world.readAnswers(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
}

}  // namespace
