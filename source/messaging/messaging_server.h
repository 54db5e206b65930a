// The messaging listener: applications send SMS over HTTP (POST
// /v1/messages, and Kannel's GET|POST /cgi-bin/sendsms) and ask for a
// message's state (GET /v1/messages/{id}). A request is answered once the
// SMSC has answered every part of it.
//
// Who may send: HTTP Basic (or sendsms's username and password) with an
// ESME's system_id and password. Each (credentials, client address) has an
// internal SMPP link into the downstream server (smpp_link.h), and its bind
// is the check: the ESME must be configured with "http_enabled", the
// password or hash must match (hash checks off the loop, as for binds), the
// address must be in its "allowedips", and refused attempts count in the
// address's guessing budget. Then every submission takes the ESME's road.
//
// Runs on a loop thread of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "downstream/deliver_queue.h"
#include "messaging/delivery_rules.h"
#include "messaging/keepalive_server.h"
#include "messaging/message_request.h"
#include "messaging/smpp_link.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"

namespace messaging {

struct MessagingSettings {
  KeepAliveSettings http;
  size_t maxParts = 10;             // "messaging.max_parts"
  bool allowPrivateCallbacks = false;  // "messaging.allow_private_callbacks"
  uint64_t answerTimeoutUs = 60000000;  // the SMSC's answer time-out
  uint64_t recordTtlUs = 259200ULL * 1000000;  // "dlr.msgid_ttl"
  size_t recordCap = 250000;  // about 200 MB of records at most
  uint64_t idempotencyUs = 86400ULL * 1000000;
  size_t idempotencyCap = 100000;
  // A link with nothing under way closes after this long.
  uint64_t linkIdleUs = 300000000;
};

struct MessagingHooks {
  // The downstream server takes fd, its end of a link's socket pair, as a
  // session of the HTTP door for the client at ip:port.
  std::function<void(int fd, const std::string& ip, int port)> adoptLink;
  // Where a message's receipt call (callback_url, dlr-url) waits to be
  // made, durably (webhook_relay.h); null: no calls.
  DeliverSMQueue* calls = nullptr;
};

class MessagingServer {
 public:
  // One answer: status, content type, extra header lines (each ending in
  // CRLF) and body.
  struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string headers;
    std::string body;
  };

  MessagingServer(MessagingSettings settings, Clock& clock, MessagingHooks hooks);
  ~MessagingServer();
  MessagingServer(const MessagingServer&) = delete;
  MessagingServer& operator=(const MessagingServer&) = delete;

  // Listens and serves on the listener's thread; false naming the cause.
  bool start(std::string& error);
  void stop();
  int port() const { return port_; }

  // Any thread (the upstream loop's receipt path): a receipt was queued for
  // esme. Costs a relaxed load unless some ESME has sent over HTTP.
  void observeReceipt(const std::string& esme, const std::string& smscMessageId, uint8_t state,
                      int32_t error, std::string_view doneDate);

 private:
  struct Link;
  struct Message;
  using Asker = KeepAliveServer::Asker;

  void handle(const Asker& asker, http::Request&& request);
  void reply(const Asker& asker, const Reply& r);
  // The link of these credentials for this client, bound (then fn(link,
  // 0)) or refused (fn(nullptr, 401 or 403)); at once or once its bind is
  // answered.
  void withLink(const std::string& systemId, const std::string& password, const Asker& asker,
                std::function<void(SmppLink* link, int refusal)> fn);
  void linkChanged(const std::string& key);
  void sendMessages(const Asker& asker, const http::Request& request);
  void sendsms(const Asker& asker, const std::string& form);
  void showMessage(const Asker& asker, const http::Request& request, const std::string& id);
  // Sends every part of message on link; finish answers once all are in.
  void submitParts(const std::shared_ptr<Message>& message, SmppLink& link,
                   const MessageRequest& request, const std::string& udh);
  void finish(const std::shared_ptr<Message>& message);
  // The receipt calls of a message whose parts to one recipient (from
  // index first) have what ends them: one per recipient.
  void receiptCall(Message& message, size_t first);
  void dlrCall(const Message& message, size_t part, int type, std::string answer);
  void queueCall(const std::string& esme, const std::string& url, bool get, std::string body);
  // A message that waits for receipts to call back about is kept in the
  // deliver queue too (kRecordPrefix), rewritten as its receipts come and
  // let go once its calls are made ready: a restart finds it (restore).
  void saveRecord(Message& message);
  void dropRecord(Message& message);
  void restore();
  // Answers message's request once, and the requests that wait for its
  // idempotency key; keeps the answer under the key unless it says "later".
  void answer(const std::shared_ptr<Message>& message, const Reply& r);
  Reply answerOf(const Message& message) const;
  void keep(const std::shared_ptr<Message>& message);
  void forget(const std::string& id);
  void expire();

  MessagingSettings settings_;
  Clock& clock_;
  MessagingHooks hooks_;
  int port_ = 0;

  // The loop thread's, from here on.
  std::unique_ptr<LoopThread> thread_;
  std::unique_ptr<KeepAliveServer> http_;
  std::unordered_map<std::string, std::unique_ptr<Link>> links_;
  std::unordered_map<std::string, std::shared_ptr<Message>> messages_;
  std::deque<std::pair<uint64_t, std::string>> messageOrder_;  // (created, id), oldest first
  IdempotencyCache idempotency_;
  std::vector<uint8_t> pduBuffer_;  // one submit_sm body at a time
  uint32_t references_ = 0;  // concatenation references
  // SMSC message id -> the part it answered, for parts that asked for a
  // receipt (the loop's).
  std::unordered_map<std::string, std::pair<std::weak_ptr<Message>, size_t>> bySmscId_;
  // The ESMEs that have sent over HTTP: written on the loop, read by the
  // receipt path.
  std::atomic<bool> anyHttp_{false};
  mutable std::mutex httpEsmesMutex_;
  std::unordered_set<std::string> httpEsmes_;
  // Requests waiting for the first answer of their idempotency key.
  std::map<std::string, std::vector<Asker>> keyWaiters_;
};

}  // namespace messaging
