/*
 * Serves the HTTP messaging API on one event-loop thread: handle routes JSON sends, message
 * lookups, the OpenAPI document and form-style sendsms requests. Every request needs ESME
 * credentials, which open or reuse an SmppLink over a socketpair handed to hooks_.adoptLink, keyed
 * by system id, password digest and client address. submitParts encodes the text, sends one submit
 * per part per recipient and gathers the answers in a Message. finish answers once, on the last
 * answer or at a timeout, and answer stores the reply for idempotency keys. Later receipts arrive
 * through observeReceipt, are matched by SMSC message id and become webhook or dlr-url calls
 * queued in hooks_.calls. Records there let restore resume after a restart.
 */
#include "messaging/messaging_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <nlohmann/json.hpp>

#include "management/http_response.h"
#include "messaging/basic_auth.h"
#include "messaging/kannel_sendsms.h"
#include "messaging/openapi.h"
#include "messaging/text_encoding.h"
#include "messaging/webhook_policy.h"
#include "messaging/webhook_relay.h"
#include "runtime/log.h"
#include "runtime/net_address.h"
#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"

using nlohmann::json;

namespace messaging {

namespace {

const char* kComponent = "MessagingServer";
// Queue key prefix of the records of messages that wait for receipts to
// call back about (see webhook_relay.h for the others).
constexpr std::string_view kRecordPrefix = "\x01m:";
// The status a part holds until its submit is answered. answerOf and showMessage treat it apart
// from 0 (accepted) and from refusal codes, and report it as a null status.
constexpr uint32_t kUnanswered = 0xFFFFFFFE;
// expire runs once every 1,000,000 µs, that is once a second.
constexpr uint64_t kExpiryPeriodUs = 1000000;
// Matches the "1 to 128 characters" that sendMessages tells the client.
constexpr size_t kMaxIdempotencyKey = 128;

// Any status not listed here gets the generic phrase "Error".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// Gives {"error", "reason"} as JSON. "member" is added only when it is non-empty, and
// "smpp_status" only when it is 0 or more; the default -1 leaves it out.
std::string errorBody(const char* error, const std::string& reason, const std::string& member = {},
                      int64_t smppStatus = -1) {
  json body{{"error", error}, {"reason", reason}};
  if (!member.empty()) body["member"] = member;
  if (smppStatus >= 0) body["smpp_status"] = smppStatus;
  return body.dump();
}

// Ends with CRLF because Reply headers are raw header lines joined into the response as they are.
constexpr const char* kChallenge = "WWW-Authenticate: Basic realm=\"tandrel\"\r\n";

// The answer to a request whose credentials did not open a link: 401 (bad
// credentials), 403 (a refused ESME or address) or 503.
MessagingServer::Reply linkRefusal(int refusal) {
  // 401 carries the Basic challenge so that clients retry with credentials; 403 does not.
  if (refusal == 401) {
    return {401, "application/json", kChallenge, errorBody("unauthorized", "unknown ESME or wrong password")};
  }
  if (refusal == 403) {
    return {403, "application/json", "", errorBody("forbidden", "the ESME may not use HTTP from this address")};
  }
  // Any other refusal code, including 503 itself, falls through to this answer.
  return {503, "application/json", "", errorBody("unavailable", "no link to the SMPP road")};
}

MessagingServer::Reply noCredentials() {
  return {401, "application/json", kChallenge,
          errorBody("unauthorized", "HTTP Basic credentials of an ESME are required")};
}

// Lower-case, two digits per octet, high nibble first; for example {0x0f, 0xa0} gives "0fa0".
std::string hex(const unsigned char* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// getrandom may fill fewer octets than asked, so it is called again for the rest until all eight
// are set; calls returning 0 or -1 add nothing and the loop goes on.
uint64_t randomWord() {
  uint64_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(&v) + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v;
}

// A bijective mix of 64 bits (splitmix64's finaliser): consecutive
// counters give ids that look unrelated.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The process's random half, drawn once, and a counter: ids never repeat
// within a run and differ between runs, without a system call per message.
std::string newMessageId() {
  // Function-local statics are set up once, on the first call; the counter starts at a random
  // value, not at zero.
  static const uint64_t run = randomWord();
  static std::atomic<uint64_t> counter{randomWord()};
  unsigned char bytes[16];
  // a depends only on run, so the first 16 hex digits are the same for every id of a run. b mixes
  // the next counter value XOR run, and both steps are bijective, so b differs for each call until
  // the counter wraps after 2^64. The id is 32 lower-case hex digits.
  const uint64_t a = mix(run), b = mix(counter.fetch_add(1, std::memory_order_relaxed) ^ run);
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(a >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(b >> (56 - 8 * i));
  }
  return hex(bytes, sizeof bytes);
}

// SHA-256 with the algorithm fetched once, not on every request.
void sha256(std::string_view data, unsigned char* out) {
  // out must hold SHA256_DIGEST_LENGTH octets; the digest length written back is not checked.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
}

// False when the header is missing or parseBasicCredentials cannot read it; both cases end in
// noCredentials.
bool basicCredentials(const http::Request& request, std::string& id, std::string& password) {
  auto it = request.headers.find("authorization");
  return it != request.headers.end() && parseBasicCredentials(it->second, id, password);
}

// A number as SMPP addresses it: international (TON 1, NPI 1) without its
// "+"; any other sender is alphanumeric (TON 5).
void address(const std::string& text, std::string& out, uint8_t& ton, uint8_t& npi) {
  // "+447700900001" gives "447700900001" with TON 1 and NPI 1, and "Shop" gives "Shop" with TON 5
  // and NPI 0. A lone "+" or "+44 77" is not all digits, so it is kept whole as alphanumeric.
  const bool plus = !text.empty() && text[0] == '+';
  const std::string digits = plus ? text.substr(1) : text;
  const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit);
  out = numeric ? digits : text;
  ton = numeric ? 1 : 5;
  npi = numeric ? 1 : 0;
}

// Why the daemon may not call url (a callback_url, a dlr-url), null when
// it may. A name is judged again when the call is made, on every address
// it resolves to then.
const char* callbackRefusal(const std::string& text, bool allowPrivate) {
  // Checks run in order: the URL must parse, allowPrivate then skips the address checks, an IP
  // literal in a private range is refused, and so are "localhost" and names ending in
  // ".localhost". "app.localhost" is refused while "localhost.example" passes here.
  CallbackUrl url;
  net::IPAddress literal;
  if (!parseCallbackUrl(text, url)) return "must be an http or https URL";
  if (allowPrivate) return nullptr;
  if (net::parseIPAddress(url.host, literal) && isPrivateAddress(literal)) return "names a private address";
  if (url.host == "localhost" || (url.host.size() > 10 && url.host.compare(url.host.size() - 10, 10, ".localhost") == 0)) {
    return "names a private address";
  }
  return nullptr;
}

}  // namespace

// One link with what waits for its bind.
struct MessagingServer::Link {
  // Created after the entry is put in links_ and the first callback in waiting, so a state change
  // finds both.
  std::unique_ptr<SmppLink> smpp;
  // Callbacks waiting for the bind; linkChanged runs them all once with the outcome.
  std::vector<std::function<void(SmppLink*, int)>> waiting;
  // Armed after each use of a bound link; when it fires, the link is dropped if nothing is
  // outstanding.
  EventLoop::TimerId idle = EventLoop::kNoTimer;
};

// One logical message: its parts to every recipient and their answers.
struct MessagingServer::Message {
  std::string id;
  std::string esme;
  std::string clientRef;
  uint64_t createdUs = 0;
  struct Part {
    std::string to;
    uint16_t part = 1;
    uint16_t parts = 1;
    // Stays kUnanswered until the link answers; 0 means the SMSC accepted the part.
    uint32_t status = kUnanswered;
    // The SMSC's id for an accepted part; bySmscId_ maps it back here so receipts can be matched.
    std::string messageId;
    // Its receipt, once one came (state 0: none yet).
    uint8_t receiptState = 0;
    int32_t receiptError = 0;
    std::string doneAt;  // RFC 3339, empty when the receipt had no date
  };
  bool receiptWanted = false;
  bool failuresOnly = false;  // "receipt": "failure"
  std::string from;
  std::string callbackUrl;
  std::string dlrUrl;  // sendsms
  int dlrMask = 0;
  std::vector<Part> parts;
  // Set for all parts of a recipient together in receiptCall; it is also saved and restored, so a
  // call is not queued twice.
  std::vector<bool> called;  // per part: its recipient's receipt call is made
  // An in-flight queue id; saveRecord pushes the new entry before acking this one.
  uint64_t recordId = 0;     // its entry in the deliver queue, in flight; 0: none
  // Parts still without an answer: recipients × parts, for example 2 × 3 = 6. finish runs when it
  // reaches 0.
  size_t waiting = 0;
  bool kannel = false;  // answered as sendsms answers
  // Set by answer; finish returns at once when it is already true, so a client gets one reply.
  bool answered = false;
  Asker asker;
  // This is the cacheKey from sendMessages; answer splits it at the first newline to recover the
  // client's own key.
  std::string idempotencyKey;  // esme "\n" key, when given
  EventLoop::TimerId timer = EventLoop::kNoTimer;
};

namespace {

// Null while no receipt has come (state 0); "done_at" is null when the receipt carried no date.
json receiptOf(uint8_t state, int32_t error, const std::string& doneAt) {
  if (state == 0) return nullptr;
  return json{{"state", receiptStateName(state)}, {"error", error},
              {"done_at", doneAt.empty() ? json(nullptr) : json(doneAt)}};
}

}  // namespace

// idempotency_ reads settings_ after the move, so settings_ has to be declared before idempotency_
// in the class.
MessagingServer::MessagingServer(MessagingSettings settings, Clock& clock, MessagingHooks hooks)
    : settings_(std::move(settings)),
      clock_(clock),
      hooks_(std::move(hooks)),
      idempotency_(settings_.idempotencyUs, settings_.idempotencyCap) {}

MessagingServer::~MessagingServer() { stop(); }

// The HTTP server is built on the loop thread, so it and all the state it touches belong to that
// thread. The promise makes start block until listen has succeeded or failed; why is empty on
// success. restore runs before the first expire.
bool MessagingServer::start(std::string& error) {
  thread_ = std::make_unique<LoopThread>(clock_);
  std::promise<std::string> listened;
  thread_->loop().post([this, &listened] {
    http_ = std::make_unique<KeepAliveServer>(
        thread_->loop(), settings_.http,
        [this](const Asker& asker, http::Request&& request) { handle(asker, std::move(request)); });
    std::string why;
    if (http_->listen(why)) {
      port_ = http_->port();
      restore();
      thread_->loop().addPeriodic(kExpiryPeriodUs, [this] {
        expire();
        return true;
      });
    } else {
      http_.reset();
    }
    listened.set_value(why);
  });
  // Waiting here is required: the posted task holds a reference to the local promise listened.
  error = listened.get_future().get();
  if (!error.empty()) {
    thread_.reset();
    return false;
  }
  logApplication(INFO, this, kComponent, "start", "Messaging listener on port %d", port_);
  return true;
}

// Everything is torn down on the loop thread, so no handler runs at the same time. Waiting for
// done keeps the local promise alive. thread_ is null afterwards, which makes a second stop, such
// as the destructor's, do nothing.
void MessagingServer::stop() {
  if (!thread_) return;
  std::promise<void> done;
  thread_->loop().post([this, &done] {
    http_.reset();
    links_.clear();
    messages_.clear();
    done.set_value();
  });
  done.get_future().wait();
  thread_.reset();
}

void MessagingServer::reply(const Asker& asker, const Reply& r) {
  http_->answer(asker, http::formatResponseWithHeaders(r.status, reasonPhrase(r.status), r.contentType,
                                                       r.headers, r.body));
}

// The query string is split off before routing; only the message id taken from the path is
// percent-decoded.
void MessagingServer::handle(const Asker& asker, http::Request&& request) {
  std::string path = request.path;
  std::string query;
  if (const size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  const std::string& method = request.method;
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (path == "/v1/messages") {
    if (post) return sendMessages(asker, request);
    return reply(asker, {405, "application/json", "Allow: POST\r\n",
                         errorBody("method_not_allowed", "POST only")});
  }
  // 13 is the length of "/v1/messages/"; the exact "/v1/messages" route is matched above, so an
  // empty id reaches showMessage and finds no message.
  if (path.rfind("/v1/messages/", 0) == 0) {
    if (get) return showMessage(asker, request, http::percentDecode(path.substr(13)));
    return reply(asker, {405, "application/json", "Allow: GET\r\n",
                         errorBody("method_not_allowed", "GET only")});
  }
  if (path == "/v1/openapi.json") {
    if (get) return reply(asker, {200, "application/json", "", openApiDocument()});
    return reply(asker, {405, "application/json", "Allow: GET\r\n", errorBody("method_not_allowed", "GET only")});
  }
  if (path == "/cgi-bin/sendsms") {
    // GET reads the form from the query string, POST from the body, and both go through the same
    // parser.
    if (get) return sendsms(asker, query);
    if (post) return sendsms(asker, request.body);
    return reply(asker, {405, "text/plain", "Allow: GET, POST\r\n", "Method not allowed"});
  }
  reply(asker, {404, "application/json", "", errorBody("not_found", "no such route")});
}

// A different password or client address gives a separate link, and the key holds only a digest of
// the password. A new link's far socket end goes to hooks_.adoptLink together with the client
// address, and the near end goes to the SmppLink, which binds with these credentials. The callback
// waits for linkChanged. If socketpair fails, fn runs at once with 503 and no link is created.
void MessagingServer::withLink(const std::string& systemId, const std::string& password,
                               const Asker& asker, std::function<void(SmppLink*, int)> fn) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256(password, digest);
  const std::string key = systemId + "\n" + hex(digest, sizeof digest) + "\n" + asker.ip;
  auto it = links_.find(key);
  if (it == links_.end()) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == -1) {
      fn(nullptr, 503);
      return;
    }
    auto link = std::make_unique<Link>();
    Link* raw = link.get();
    it = links_.emplace(key, std::move(link)).first;
    raw->waiting.push_back(std::move(fn));
    hooks_.adoptLink(fds[1], asker.ip, asker.port);
    raw->smpp = std::make_unique<SmppLink>(thread_->loop(), fds[0], systemId, password,
                                           [this, key](SmppLink&) { linkChanged(key); });
    return;
  }
  Link& link = *it->second;
  // While a bind is under way, callers queue behind it instead of starting another.
  if (link.smpp->state() == SmppLink::State::Binding) {
    link.waiting.push_back(std::move(fn));
    return;
  }
  if (link.idle != EventLoop::kNoTimer) {
    thread_->loop().cancelTimer(link.idle);
    link.idle = EventLoop::kNoTimer;
  }
  // A link that is in the map but neither bound nor binding answers 503 here, not 401 or 403.
  fn(link.smpp->state() == SmppLink::State::Bound ? link.smpp.get() : nullptr, 503);
  // Idle links go: their credentials may have changed since.
  if (link.smpp->state() == SmppLink::State::Bound) {
    // Each use re-arms the timer. When it fires, a link with outstanding submits stays, without a
    // timer, until its next use.
    link.idle = thread_->loop().addTimerAfterUs(settings_.linkIdleUs, [this, key] {
      auto found = links_.find(key);
      if (found == links_.end()) return;
      found->second->idle = EventLoop::kNoTimer;
      if (found->second->smpp->outstanding() == 0) links_.erase(found);
    });
  }
}

// Maps a refused bind to 401 when the SMSC said the password is invalid and to 403 otherwise; any
// other state that is not bound is 503.
void MessagingServer::linkChanged(const std::string& key) {
  auto it = links_.find(key);
  if (it == links_.end()) return;
  Link& link = *it->second;
  const SmppLink::State state = link.smpp->state();
  int refusal = 503;
  if (state == SmppLink::State::Refused) {
    refusal = link.smpp->bindStatus() == SMPP::ESME_RINVPASWD ? 401 : 403;
  }
  // The list is moved out before the callbacks run, because a callback may reach withLink and add
  // to it. clear makes the moved-from vector empty for certain.
  auto waiting = std::move(link.waiting);
  link.waiting.clear();
  for (auto& fn : waiting) fn(state == SmppLink::State::Bound ? link.smpp.get() : nullptr, refusal);
  if (state != SmppLink::State::Bound) {
    // Gone from the map on the next turn: the link may be inside its own call.
    thread_->loop().post([this, key] {
      auto found = links_.find(key);
      if (found != links_.end() && found->second->smpp->state() != SmppLink::State::Bound &&
          found->second->smpp->state() != SmppLink::State::Binding) {
        links_.erase(found);
      }
    });
  }
}

// Order of checks: credentials present, length of the Idempotency-Key, body parse, link bind,
// stored answer or in-flight twin for the key, body validity, callback_url, then submission. A
// body refusal is therefore reported only to credentials that bind.
void MessagingServer::sendMessages(const Asker& asker, const http::Request& request) {
  std::string systemId, password;
  if (!basicCredentials(request, systemId, password)) {
    return reply(asker, noCredentials());
  }
  std::string idempotencyKey;
  if (auto it = request.headers.find("idempotency-key"); it != request.headers.end()) {
    idempotencyKey = it->second;
    if (idempotencyKey.empty() || idempotencyKey.size() > kMaxIdempotencyKey) {
      return reply(asker, {400, "application/json", "",
                           errorBody("invalid", "Idempotency-Key must have 1 to 128 characters",
                                     "Idempotency-Key")});
    }
  }
  // The body is read before the credentials are checked, but nothing of it
  // is used unless they are right.
  auto parsed = std::make_shared<MessageRequest>();
  RequestError error;
  const bool valid = parseMessageRequest(request.body, *parsed, error);
  withLink(systemId, password, asker,
           [this, asker, systemId, idempotencyKey, parsed, valid, error](SmppLink* link, int refusal) {
    if (link == nullptr) return reply(asker, linkRefusal(refusal));
    const std::string cacheKey = idempotencyKey.empty() ? std::string() : systemId + "\n" + idempotencyKey;
    if (!cacheKey.empty()) {
      // A stored answer is replayed with its status and body and marked Idempotent-Replayed, and
      // nothing is sent again.
      if (const IdempotencyCache::Answer* kept = idempotency_.find(systemId, idempotencyKey, clock_.nowUs())) {
        return reply(asker, {kept->status, "application/json", "Idempotent-Replayed: true\r\n", kept->body});
      }
      // A request with the same key that is still being sent parks this asker; answer replays the
      // first one's reply to it.
      auto waiting = keyWaiters_.find(cacheKey);
      if (waiting != keyWaiters_.end()) {
        waiting->second.push_back(asker);
        return;
      }
    }
    if (!valid) {
      logApplication(INFO, this, kComponent, "sendMessages",
                     "Refused request of ESME %s from %s: %s (member %s, position %zu)",
                     systemId.c_str(), asker.ip.c_str(), error.reason.c_str(), error.member.c_str(),
                     error.position);
      const Reply r{400, "application/json", "", errorBody("invalid", error.reason, error.member)};
      // A 400 for the body is kept under the key, so a retry with the same key and a corrected
      // body still gets this refusal until the entry expires.
      if (!cacheKey.empty()) idempotency_.put(systemId, idempotencyKey, {r.status, r.body}, clock_.nowUs());
      return reply(asker, r);
    }
    if (!parsed->callbackUrl.empty()) {
      // Unlike the body refusal above, this 400 is not put in the idempotency cache.
      if (const char* why = callbackRefusal(parsed->callbackUrl, settings_.allowPrivateCallbacks)) {
        return reply(asker, {400, "application/json", "", errorBody("invalid", std::string("callback_url ") + why,
                                                                    "callback_url")});
      }
    }
    auto message = std::make_shared<Message>();
    message->id = newMessageId();
    message->esme = systemId;
    message->clientRef = parsed->clientRef;
    message->callbackUrl = parsed->callbackUrl;
    message->createdUs = clock_.nowUs();
    message->asker = asker;
    if (!cacheKey.empty()) {
      message->idempotencyKey = cacheKey;
      // operator[] creates an empty waiter list, which marks the key as in flight, so same-key
      // requests wait instead of sending twice.
      keyWaiters_[cacheKey];
    }
    submitParts(message, *link, *parsed, {});
  });
}

void MessagingServer::submitParts(const std::shared_ptr<Message>& message, SmppLink& link,
                                  const MessageRequest& request, const std::string& udh) {
  // Only concatenated parts carry it; any value that differs from the
  // last ones to the same number does.
  const uint8_t reference = static_cast<uint8_t>(++references_);
  EncodedText encoded;
  std::string why;
  // With the sender's own header, encodeText is asked for at most one part, and the header is put
  // before it.
  if (!udh.empty()) {
    // The sender's own header leads a single part as it is.
    encoded.dataCoding = request.encoding == TextEncoding::Binary ? kDataCodingBinary : kDataCodingGsm;
    why = encodeText(request.content, request.encoding, reference, 1, encoded);
    if (why.empty()) encoded.parts[0] = udh + encoded.parts[0];
  } else {
    why = encodeText(request.content, request.encoding, reference, settings_.maxParts, encoded);
  }
  // The message has not been kept yet, but answer still runs, so idempotency waiters get this 400
  // too. sendsms callers get the sendsms conversion body instead.
  if (!why.empty()) {
    message->parts.clear();
    Reply r{400, "application/json", "", errorBody("invalid", why, request.encoding == TextEncoding::Binary ? "hex" : "text")};
    if (message->kannel) r = {400, "text/plain", "", kSendsmsConversion.body};
    return answer(message, r);
  }
  const uint64_t now = clock_.nowUs();
  SMPP::T_SubmitSM record;
  address(request.from, record.source_addr, record.source_addr_ton, record.source_addr_npi);
  // 0x40 is the SMPP UDHI bit of esm_class, set whenever a part starts with a user data header.
  record.esm_class = (encoded.parts.size() > 1 || !udh.empty()) ? 0x40 : 0;
  record.data_coding = encoded.dataCoding;
  // SMPP registered_delivery 1 asks for a final receipt either way, 2 for failures only.
  record.registered_delivery = request.receipt == ReceiptWanted::Final ? 1
                               : request.receipt == ReceiptWanted::Failure ? 2 : 0;
  // The validity becomes an absolute time in µs: 3600 s gives now + 3,600,000,000. schedule_at
  // seconds are scaled the same way.
  if (request.validitySeconds) record.validity_period = now + uint64_t(*request.validitySeconds) * 1000000;
  if (request.scheduleAt) record.schedule_delivery_time = uint64_t(*request.scheduleAt) * 1000000;
  // Parts are stored recipient by recipient: recipient r, part i sits at index r × total + i.
  // receiptCall and observeReceipt depend on this order.
  const uint16_t total = static_cast<uint16_t>(encoded.parts.size());
  for (const std::string& to : request.to) {
    for (uint16_t i = 0; i < total; ++i) {
      Message::Part part;
      part.to = to;
      part.part = static_cast<uint16_t>(i + 1);
      part.parts = total;
      message->parts.push_back(std::move(part));
    }
  }
  message->waiting = message->parts.size();
  message->called.assign(message->parts.size(), false);
  message->from = request.from;
  message->failuresOnly = request.receipt == ReceiptWanted::Failure;
  message->receiptWanted = request.receipt != ReceiptWanted::None;
  // observeReceipt ignores ESMEs not in httpEsmes_. anyHttp_ turns true on the first insert and
  // lets that check skip the mutex until then.
  if (message->receiptWanted) {
    std::lock_guard<std::mutex> lock(httpEsmesMutex_);
    if (httpEsmes_.insert(message->esme).second) anyHttp_.store(true, std::memory_order_release);
  }
  // Kept before any submit, because the answer callbacks hold only weak pointers and messages_ is
  // what keeps the message alive. Keeping may also evict the oldest messages beyond recordCap.
  keep(message);
  std::vector<uint8_t>& body = pduBuffer_;
  // One buffer, grown once to kBodyBufferSize, is reused to encode every PDU.
  if (body.size() < SMPP::kBodyBufferSize) body.resize(SMPP::kBodyBufferSize);
  size_t index = 0;
  for (const std::string& to : request.to) {
    address(to, record.destination_addr, record.dest_addr_ton, record.dest_addr_npi);
    for (const std::string& part : encoded.parts) {
      record.short_message.assign(part.begin(), part.end());
      const size_t length = SMPP::encodeSubmitSM(record, false, body.data(), now);
      const size_t at = index++;
      std::weak_ptr<Message> weak = message;
      // A forgotten message makes late answers a no-op, and a part already answered ignores a
      // second answer. An accepted part is indexed by its SMSC id when receipts are wanted.
      auto done = [this, weak, at](uint32_t status, std::string_view messageId) {
        auto m = weak.lock();
        if (!m || m->parts[at].status != kUnanswered) return;
        m->parts[at].status = status;
        m->parts[at].messageId = messageId;
        if (status == 0 && m->receiptWanted) bySmscId_[m->parts[at].messageId] = {m, at};
        if (--m->waiting == 0) finish(m);
      };
      // An encode failure (length 0) or a refused submit counts as a closed link for that part.
      // done runs synchronously, so finish can run before this loop ends.
      if (length == 0 || !link.submit(body.data(), length, done)) done(SmppLink::kLinkClosed, {});
    }
  }
  // At the timeout, finish answers with what has arrived; parts still unanswered show a null
  // status.
  if (message->waiting != 0 && !message->answered) {
    std::weak_ptr<Message> weak = message;
    message->timer = thread_->loop().addTimerAfterUs(settings_.answerTimeoutUs, [this, weak] {
      if (auto m = weak.lock()) {
        m->timer = EventLoop::kNoTimer;
        finish(m);
      }
    });
  }
}

// Any accepted part makes the reply a success (200, or 202 for sendsms) listing every part, even
// if others were refused. With none accepted, a missing answer or an empty parts list gives 504.
// Otherwise the status of the first refused part chooses the reply. For example, one part accepted
// and one throttled gives 200, with a message_id on the first and a status on the second.
MessagingServer::Reply MessagingServer::answerOf(const Message& m) const {
  size_t accepted = 0;
  bool late = false;
  const Message::Part* refused = nullptr;
  for (const Message::Part& p : m.parts) {
    if (p.status == 0) ++accepted;
    else if (p.status == kUnanswered) late = true;
    else if (refused == nullptr) refused = &p;
  }
  if (m.kannel) {
    if (accepted != 0) return {202, "text/plain", "", kSendsmsAccepted.body};
    return {503, "text/plain", "", "Temporary failure"};
  }
  if (accepted != 0) {
    json parts = json::array();
    for (const Message::Part& p : m.parts) {
      parts.push_back({{"to", p.to}, {"part", p.part}, {"parts", p.parts},
                       {"message_id", p.status == 0 ? json(p.messageId) : json(nullptr)},
                       {"status", p.status == kUnanswered ? json(nullptr) : json(p.status)}});
    }
    json body{{"id", m.id}, {"parts", std::move(parts)}};
    if (!m.clientRef.empty()) body["client_ref"] = m.clientRef;
    return {200, "application/json", "", body.dump()};
  }
  if (late || refused == nullptr) {
    return {504, "application/json", "", errorBody("timeout", "no answer from the SMSC in time")};
  }
  const uint32_t s = refused->status;
  if (s == SMPP::ESME_RTHROTTLED) {
    return {429, "application/json", "Retry-After: 1\r\n",
            errorBody("throttled", "above the ESME's rate limit", {}, s)};
  }
  if (s == SMPP::kDoorStoreUnavailable) {
    return {503, "application/json", "Retry-After: 1\r\n",
            errorBody("unavailable", "the state store is unavailable")};
  }
  if (s == SMPP::kDoorNoBind) {
    return {503, "application/json", "Retry-After: 1\r\n",
            errorBody("unavailable", "no bind to an SMSC took the message", {}, SMPP::ESME_RSUBMITFAIL)};
  }
  if (s == SMPP::kDoorNoRoute) {
    return {422, "application/json", "", errorBody("refused", "no route for the message", {}, SMPP::ESME_RSUBMITFAIL)};
  }
  // The external logic's own code is the status with the kDoorRejected bit cleared, and it is
  // reported as smpp_status.
  if (s & SMPP::kDoorRejected) {
    return {422, "application/json", "",
            errorBody("refused", "refused by the external logic", {}, s & ~uint32_t(SMPP::kDoorRejected))};
  }
  if (s == SmppLink::kLinkClosed) {
    return {503, "application/json", "", errorBody("unavailable", "the link to the SMPP road closed")};
  }
  return {502, "application/json", "", errorBody("smsc_refused", "the SMSC refused the message", {}, s)};
}

// After the reply, a record is saved only if receipts are wanted, a callback or dlr-url is set,
// and some accepted part still lacks its call. dlr-mask bits 8 and 16 then give one call per
// accepted or refused part; unanswered parts get neither.
void MessagingServer::finish(const std::shared_ptr<Message>& m) {
  if (m->answered) return;
  m->answered = true;
  if (m->timer != EventLoop::kNoTimer) {
    thread_->loop().cancelTimer(m->timer);
    m->timer = EventLoop::kNoTimer;
  }
  answer(m, answerOf(*m));
  if (m->receiptWanted && (!m->callbackUrl.empty() || !m->dlrUrl.empty())) {
    bool waits = false;
    for (size_t i = 0; i < m->parts.size(); ++i) waits = waits || (m->parts[i].status == 0 && !m->called[i]);
    if (waits) saveRecord(*m);
  }
  // sendsms's "SMSC accepted" (8) and "SMSC refused" (16) reports.
  if (m->dlrUrl.empty() || (m->dlrMask & (8 | 16)) == 0) return;
  for (size_t i = 0; i < m->parts.size(); ++i) {
    const Message::Part& p = m->parts[i];
    if (p.status == 0 && (m->dlrMask & 8)) dlrCall(*m, i, 8, "ACK/");
    if (p.status != 0 && p.status != kUnanswered && (m->dlrMask & 16)) {
      dlrCall(*m, i, 16, "NACK/" + std::to_string(p.status) + "/");
    }
  }
}

// Without a calls queue nothing is sent. Calls go to a queue per ESME, and a full queue drops the
// call with a warning.
void MessagingServer::queueCall(const std::string& esme, const std::string& url, bool get, std::string body) {
  if (hooks_.calls == nullptr) return;
  WebhookCall call{esme, url, std::move(body), get};
  const std::string text = encodeWebhookCall(call);
  if (!hooks_.calls->push(std::string(kCallbackPrefix) + esme, reinterpret_cast<const uint8_t*>(text.data()),
                          text.size())) {
    logApplication(WARNING, this, kComponent, "queueCall", "Receipt call of ESME %s to %s refused: its queue is full",
                   esme.c_str(), url.c_str());
  }
}

// A dlr call is a GET to the dlr-url with the event's fields filled in; unixTime is whole seconds.
void MessagingServer::dlrCall(const Message& m, size_t part, int type, std::string answer) {
  const Message::Part& p = m.parts[part];
  DlrEvent event;
  event.type = type;
  event.smscAnswer = std::move(answer);
  event.messageId = m.id;
  event.sender = m.from;
  event.receiver = p.to;
  event.unixTime = static_cast<int64_t>(clock_.nowUs() / 1000000);
  event.smscMessageId = p.messageId;
  queueCall(m.esme, fillDlrUrl(m.dlrUrl, event), true, {});
}

// Parts of one recipient sit together: first is the index of its first.
void MessagingServer::receiptCall(Message& m, size_t first) {
  // count is the recipient's part total, taken from its first part, whose index the caller works
  // out.
  const size_t count = m.parts[first].parts;
  if (m.called[first]) return;
  const Message::Part* failed = nullptr;
  size_t finals = 0;
  std::string doneAt;
  for (size_t i = first; i < first + count; ++i) {
    const Message::Part& p = m.parts[i];
    if (!PartReceipts::isFinal(p.receiptState)) continue;
    ++finals;
    if (p.receiptState != PartReceipts::kDelivered && failed == nullptr) failed = &p;
    // The latest done date is chosen by comparing the texts; empty dates never win.
    if (p.doneAt > doneAt) doneAt = p.doneAt;
  }
  // Delivered only when every part is; a failure ends the message at once
  // when only failures are reported (the other parts may never report).
  if (finals != count && !(failed != nullptr && m.failuresOnly)) return;
  // Calls are marked made before the failure-only check. A recipient whose parts were all
  // delivered is closed without a call when only failures are reported.
  for (size_t i = first; i < first + count; ++i) m.called[i] = true;
  const uint8_t state = failed != nullptr ? failed->receiptState : PartReceipts::kDelivered;
  const int32_t error = failed != nullptr ? failed->receiptError : 0;
  if (m.failuresOnly && failed == nullptr) return;
  if (!m.callbackUrl.empty()) {
    json event{{"type", "receipt"},
               {"id", m.id},
               {"from", m.from},
               {"to", m.parts[first].to},
               {"state", receiptStateName(state)},
               {"error", std::max<int32_t>(error, 0)},
               {"parts", count},
               {"submitted_at", utcText(m.createdUs)},
               {"done_at", doneAt.empty() ? json(nullptr) : json(doneAt)}};
    if (!m.clientRef.empty()) event["client_ref"] = m.clientRef;
    // error_handler_t::replace keeps invalid UTF-8 in the sender or client_ref from throwing while
    // the JSON is dumped.
    queueCall(m.esme, m.callbackUrl, false, event.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (!m.dlrUrl.empty()) {
    // Type 1 is delivered and 2 failed. Without that bit in dlr-mask no call is made, but the
    // parts stay marked as called.
    const int type = failed == nullptr ? 1 : 2;
    if ((m.dlrMask & type) == 0) return;
    std::string text = "id:" + m.parts[first].messageId + " stat:" + receiptStateName(state) + " err:" +
                       std::to_string(error);
    dlrCall(m, first, type, std::move(text));
  }
}

// Also used directly for encoding refusals, so it sets answered itself. Replies 429 and 503 sent
// nothing and are not cached. Waiters always get the reply and the key's entry is removed, so the
// next request with the key is handled fresh.
void MessagingServer::answer(const std::shared_ptr<Message>& m, const Reply& r) {
  m->answered = true;
  reply(m->asker, r);
  if (m->idempotencyKey.empty()) return;
  // Refusals that sent nothing and say "later" are not kept: the same key
  // may try again.
  if (r.status != 429 && r.status != 503) {
    const size_t nl = m->idempotencyKey.find('\n');
    idempotency_.put(m->esme, m->idempotencyKey.substr(nl + 1), {r.status, r.body}, clock_.nowUs());
  }
  auto waiters = std::move(keyWaiters_[m->idempotencyKey]);
  keyWaiters_.erase(m->idempotencyKey);
  for (const Asker& a : waiters) reply(a, {r.status, r.contentType, "Idempotent-Replayed: true\r\n" + r.headers, r.body});
}

// Eviction works from the oldest end by creation order and takes a message whether or not it has
// been answered.
void MessagingServer::keep(const std::shared_ptr<Message>& message) {
  messages_[message->id] = message;
  messageOrder_.emplace_back(message->createdUs, message->id);
  while (messages_.size() > settings_.recordCap && !messageOrder_.empty()) {
    forget(messageOrder_.front().second);
    messageOrder_.pop_front();
  }
}

// Acks its queued record and removes only the bySmscId_ entries that still point at this message.
// Erasing drops the last strong reference, so pending callbacks find nothing.
void MessagingServer::forget(const std::string& id) {
  auto it = messages_.find(id);
  if (it == messages_.end()) return;
  dropRecord(*it->second);
  for (const Message::Part& p : it->second->parts) {
    auto known = bySmscId_.find(p.messageId);
    if (known != bySmscId_.end() && known->second.first.lock() == it->second) bySmscId_.erase(known);
  }
  messages_.erase(it);
}

// Writes every field restore reads back. pushInFlight returns 0 when the ESME's queue refuses the
// record, and the previous record is then left as it was.
void MessagingServer::saveRecord(Message& m) {
  if (hooks_.calls == nullptr) return;
  json parts = json::array();
  for (size_t i = 0; i < m.parts.size(); ++i) {
    const Message::Part& p = m.parts[i];
    parts.push_back({{"to", p.to}, {"part", p.part}, {"parts", p.parts}, {"status", p.status},
                     {"message_id", p.messageId}, {"state", p.receiptState}, {"error", p.receiptError},
                     {"done_at", p.doneAt}, {"called", bool(m.called[i])}});
  }
  const json record{{"id", m.id}, {"esme", m.esme}, {"client_ref", m.clientRef}, {"created_us", m.createdUs},
                    {"from", m.from}, {"callback_url", m.callbackUrl}, {"dlr_url", m.dlrUrl},
                    {"dlr_mask", m.dlrMask}, {"failures_only", m.failuresOnly}, {"parts", std::move(parts)}};
  const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string key = std::string(kRecordPrefix) + m.esme;
  // The new version before the old one goes: a crash in between leaves
  // both, and the restore keeps the later.
  const uint64_t id = hooks_.calls->pushInFlight(key, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (id == 0) {
    logApplication(WARNING, this, kComponent, "saveRecord",
                   "Record of message %s not kept: the queue of ESME %s is full; its receipt call is lost at a restart",
                   m.id.c_str(), m.esme.c_str());
    return;
  }
  dropRecord(m);
  m.recordId = id;
}

void MessagingServer::dropRecord(Message& m) {
  if (m.recordId == 0 || hooks_.calls == nullptr) return;
  hooks_.calls->ack(m.recordId);
  m.recordId = 0;
}

// Takes every record under the prefix. A body that is not JSON parses to a discarded value, at()
// then throws, and the record is logged and acked. Restored messages are answered already and wait
// only for receipts. kannel is inferred from a non-empty dlr-url.
void MessagingServer::restore() {
  if (hooks_.calls == nullptr) return;
  size_t restored = 0;
  for (const std::string& key : hooks_.calls->keysWithPrefix(kRecordPrefix, true)) {
    DeliverSMQueue::Body body;
    bool resent = false;
    uint64_t id = 0;
    while (hooks_.calls->take(key, body, id, resent)) {
      const json r = json::parse(body.begin(), body.end(), nullptr, false);
      auto m = std::make_shared<Message>();
      try {
        m->id = r.at("id").get<std::string>();
        m->esme = r.at("esme").get<std::string>();
        m->clientRef = r.at("client_ref").get<std::string>();
        m->createdUs = r.at("created_us").get<uint64_t>();
        m->from = r.at("from").get<std::string>();
        m->callbackUrl = r.at("callback_url").get<std::string>();
        m->dlrUrl = r.at("dlr_url").get<std::string>();
        m->dlrMask = r.at("dlr_mask").get<int>();
        m->failuresOnly = r.at("failures_only").get<bool>();
        for (const json& jp : r.at("parts")) {
          Message::Part p;
          p.to = jp.at("to").get<std::string>();
          p.part = jp.at("part").get<uint16_t>();
          p.parts = jp.at("parts").get<uint16_t>();
          p.status = jp.at("status").get<uint32_t>();
          p.messageId = jp.at("message_id").get<std::string>();
          p.receiptState = jp.at("state").get<uint8_t>();
          p.receiptError = jp.at("error").get<int32_t>();
          p.doneAt = jp.at("done_at").get<std::string>();
          m->called.push_back(jp.at("called").get<bool>());
          m->parts.push_back(std::move(p));
        }
      } catch (const std::exception&) {
        logApplication(WARNING, this, kComponent, "restore", "Dropped an unreadable message record");
        hooks_.calls->ack(id);
        continue;
      }
      // Two versions of one record (a crash between the write of the new
      // and the erase of the old): the later one, taken last, stands.
      if (auto old = messages_.find(m->id); old != messages_.end()) dropRecord(*old->second);
      m->recordId = id;
      m->receiptWanted = true;
      m->answered = true;
      m->kannel = !m->dlrUrl.empty();
      for (size_t i = 0; i < m->parts.size(); ++i) {
        const Message::Part& p = m->parts[i];
        // Only accepted parts still waiting for a final receipt and a call are matched again by
        // SMSC id.
        if (p.status == 0 && !PartReceipts::isFinal(p.receiptState) && !m->called[i]) bySmscId_[p.messageId] = {m, i};
      }
      {
        std::lock_guard<std::mutex> lock(httpEsmesMutex_);
        if (httpEsmes_.insert(m->esme).second) anyHttp_.store(true, std::memory_order_release);
      }
      keep(m);
      ++restored;
    }
  }
  if (restored != 0) {
    logApplication(INFO, this, kComponent, "restore", "%zu messages waiting for their receipt calls restored", restored);
  }
}

// Before posting, only the atomic flag and the mutex-guarded ESME set are touched, and the done
// date is converted. The part itself is updated on the loop.
void MessagingServer::observeReceipt(const std::string& esme, const std::string& smscMessageId,
                                     uint8_t state, int32_t error, std::string_view doneDate) {
  if (!anyHttp_.load(std::memory_order_acquire) || smscMessageId.empty()) return;
  {
    std::lock_guard<std::mutex> lock(httpEsmesMutex_);
    if (httpEsmes_.count(esme) == 0) return;
  }
  std::string doneAt = receiptDateUtc(doneDate);
  if (!thread_) return;
  thread_->loop().post([this, id = smscMessageId, state, error, doneAt = std::move(doneAt)] {
    auto it = bySmscId_.find(id);
    if (it == bySmscId_.end()) return;
    auto m = it->second.first.lock();
    if (!m) {
      bySmscId_.erase(it);
      return;
    }
    const size_t index = it->second.second;
    Message::Part& p = m->parts[index];
    p.receiptState = state;
    p.receiptError = error;
    p.doneAt = doneAt;
    // A final receipt ends the part; an intermediate one (ENROUTE,
    // ACCEPTD) may be followed by another.
    if (!PartReceipts::isFinal(state)) return;
    bySmscId_.erase(it);
    if (m->callbackUrl.empty() && m->dlrUrl.empty()) return;
    // Steps back to the recipient's first part: part 3 of 3 at index 5 gives index 3.
    receiptCall(*m, index - (p.part - 1));
    // Calls made ready are in the queue on their own: once all are, the
    // record has nothing left to wait for.
    if (std::all_of(m->called.begin(), m->called.end(), [](bool c) { return c; })) {
      dropRecord(*m);
    } else if (m->answered) {
      saveRecord(*m);
    }
  });
}

// Goes from the oldest and stops at the first expired message that is still unanswered, so younger
// expired ones wait behind it. Ids already evicted by keep are just popped, and forgetting acks
// any record still waiting for receipts.
void MessagingServer::expire() {
  const uint64_t now = clock_.nowUs();
  while (!messageOrder_.empty() && messageOrder_.front().first + settings_.recordTtlUs < now) {
    auto it = messages_.find(messageOrder_.front().second);
    // One still waiting for its answers stays until it has them.
    if (it != messages_.end() && !it->second->answered) break;
    if (it != messages_.end()) forget(it->first);
    messageOrder_.pop_front();
  }
}

// A lookup needs credentials that bind, just as a send does. Unlike the send reply, each part
// shows its receipt.
void MessagingServer::showMessage(const Asker& asker, const http::Request& request, const std::string& id) {
  std::string systemId, password;
  if (!basicCredentials(request, systemId, password)) {
    return reply(asker, noCredentials());
  }
  withLink(systemId, password, asker, [this, asker, systemId, id](SmppLink* link, int refusal) {
    if (link == nullptr) return reply(asker, linkRefusal(refusal));
    auto it = messages_.find(id);
    // Another ESME's message is not even said to exist.
    if (it == messages_.end() || it->second->esme != systemId) {
      return reply(asker, {404, "application/json", "", errorBody("not_found", "no such message")});
    }
    const Message& m = *it->second;
    json parts = json::array();
    for (const Message::Part& p : m.parts) {
      parts.push_back({{"to", p.to}, {"part", p.part}, {"parts", p.parts},
                       {"message_id", p.status == 0 ? json(p.messageId) : json(nullptr)},
                       {"status", p.status == kUnanswered ? json(nullptr) : json(p.status)},
                       {"receipt", receiptOf(p.receiptState, p.receiptError, p.doneAt)}});
    }
    json body{{"id", m.id}, {"created_at", utcText(m.createdUs)}, {"parts", std::move(parts)}};
    if (!m.clientRef.empty()) body["client_ref"] = m.clientRef;
    reply(asker, {200, "application/json", "", body.dump()});
  });
}

// An empty username is refused before any link is opened. Any link refusal gives the same sendsms
// authentication failure, and an invalid form is reported only after the credentials bind.
// dlr-mask 1 asks for final receipts and 2 alone for failures only; 8 and 16 ask the SMSC for
// nothing. Minutes become seconds: a validity of 10 gives 600. A deferral of 5 schedules the
// message at now + 300 seconds.
void MessagingServer::sendsms(const Asker& asker, const std::string& form) {
  auto parsed = std::make_shared<SendsmsRequest>();
  SendsmsAnswer refusal{0, ""};
  const bool valid = parseSendsms(form, *parsed, refusal);
  const std::string username = parsed->username;
  const std::string password = parsed->password;
  if (username.empty()) return reply(asker, {403, "text/plain", "", kSendsmsAuthFailed.body});
  withLink(username, password, asker, [this, asker, parsed, valid, refusal](SmppLink* link, int) {
    if (link == nullptr) return reply(asker, {403, "text/plain", "", kSendsmsAuthFailed.body});
    if (!valid) return reply(asker, {refusal.status, "text/plain", "", refusal.body});
    if (!parsed->dlrUrl.empty() && callbackRefusal(parsed->dlrUrl, settings_.allowPrivateCallbacks)) {
      return reply(asker, {400, "text/plain", "", "Invalid dlr-url"});
    }
    MessageRequest request;
    request.from = parsed->from;
    request.to = parsed->to;
    request.content = parsed->content;
    request.encoding = parsed->encoding;
    const bool delivered = parsed->dlrMask & 1, failed = parsed->dlrMask & 2;
    request.receipt = delivered ? ReceiptWanted::Final : failed ? ReceiptWanted::Failure : ReceiptWanted::None;
    if (parsed->validityMinutes) request.validitySeconds = *parsed->validityMinutes * 60;
    if (parsed->deferredMinutes) {
      request.scheduleAt = static_cast<int64_t>(clock_.nowUs() / 1000000) + int64_t(*parsed->deferredMinutes) * 60;
    }
    auto message = std::make_shared<Message>();
    message->id = newMessageId();
    message->esme = parsed->username;
    message->createdUs = clock_.nowUs();
    message->asker = asker;
    message->kannel = true;
    message->dlrUrl = parsed->dlrUrl;
    message->dlrMask = parsed->dlrMask;
    submitParts(message, *link, request, parsed->udh);
  });
}

}  // namespace messaging
