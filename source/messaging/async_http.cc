#include "messaging/async_http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "messaging/webhook_policy.h"
#include "runtime/log.h"
#include "runtime/net_address.h"

namespace messaging {

namespace {

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the private-address check saw during one transfer. curl tries each
// address of a host in turn and, when none connects, reports only that it
// could not connect; the refusal is kept here to say why.
struct SocketVeto {
  std::string refusal;  // the first refusal, empty when none
  bool opened = false;  // some address was allowed and a socket made
};

// Called by curl in place of socket(), with the address it is about to
// connect to: resolution has happened, so this is the address that would
// really be reached. A refused one gets no socket, and curl goes on to the
// host's next address or fails the transfer. curl makes the socket
// non-blocking itself and closes it with close().
curl_socket_t openVettedSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* veto = static_cast<SocketVeto*>(data);
  net::IPAddress ip;
  int port = 0;
  const bool isIP = (address->family == AF_INET || address->family == AF_INET6) &&
                    net::parseIPAddress(net::formatSocketAddress(&address->addr,
                                                                 address->addrlen, &port),
                                        ip);
  if (!isIP || isPrivateAddress(ip)) {
    if (veto->refusal.empty()) {
      veto->refusal = isIP ? "refused: " + net::formatIPAddress(ip) + " is a private address"
                           : "refused: not an IP address";
    }
    return CURL_SOCKET_BAD;
  }
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == -1) return CURL_SOCKET_BAD;
  veto->opened = true;
  return fd;
}

}  // namespace

// One request from request() to its callback. The easy handle exists only
// while the transfer runs; the strings it points into live here.
struct AsyncHttpClient::Transfer {
  RequestId id = kNoRequest;
  bool waiting = false;  // in waiting_
  Method method = Method::Post;
  bool refusePrivate = false;  // the client's setting when requested
  SocketVeto veto;
  std::string url;
  std::string body;
  curl_slist* headers = nullptr;
  long timeoutMs = 0;
  Callback callback;
  CURL* easy = nullptr;
  CURLcode result = CURLE_OK;
  Reply reply;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

namespace {

// Keeps the first kMaxReplyBodyBytes and swallows the rest: refusing the
// octets would end the transfer as a failure and lose the status.
size_t keepReplyBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<AsyncHttpClient::Reply*>(user);
  const size_t n = size * count;
  const size_t room = AsyncHttpClient::kMaxReplyBodyBytes - reply->body.size();
  if (n > room) reply->truncated = true;
  reply->body.append(data, std::min(n, room));
  return n;
}

}  // namespace

AsyncHttpClient::AsyncHttpClient(EventLoop& loop, size_t maxActive)
    : loop_(loop), maxActive_(std::max<size_t>(maxActive, 1)) {
  curlInitOnce();
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ == -1) {
    logApplication(SEVERE, this, "AsyncHttpClient", "AsyncHttpClient", "timerfd_create() failed: %s",
                   std::strerror(errno));
    return;
  }
  if (!loop_.addFile(timerFd_, EPOLLIN, [this](uint32_t) { onTimerFile(); })) {
    logApplication(SEVERE, this, "AsyncHttpClient", "AsyncHttpClient", "Cannot watch the timerfd: %s",
                   std::strerror(errno));
    close(timerFd_);
    timerFd_ = -1;
    return;
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    logApplication(SEVERE, this, "AsyncHttpClient", "AsyncHttpClient", "curl_multi_init() failed");
    return;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

AsyncHttpClient::~AsyncHttpClient() {
  // From here on curl's socket and timer calls change nothing: the
  // descriptors leave the loop before curl closes them, so the loop never
  // keeps an entry for a descriptor that is gone (and may come back as
  // someone else's).
  closing_ = true;
  if (failedTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(failedTimer_);
  if (soonTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(soonTimer_);
  for (const auto& [fd, events] : watched_) loop_.removeFile(fd);
  watched_.clear();
  for (auto& [id, transfer] : transfers_) release(*transfer);
  transfers_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (timerFd_ != -1) {
    loop_.removeFile(timerFd_);
    close(timerFd_);
  }
}

bool AsyncHttpClient::ok() const { return multi_ != nullptr && timerFd_ != -1; }

AsyncHttpClient::RequestId AsyncHttpClient::request(Method method, const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    std::string body, uint64_t timeoutUs,
                                                    Callback callback) {
  auto transfer = std::make_unique<Transfer>();
  Transfer& t = *transfer;
  t.id = ++nextId_;
  t.method = method;
  t.refusePrivate = refusePrivate_;
  t.url = url;
  if (method == Method::Post) t.body = std::move(body);
  // curl sends "Expect: 100-continue" before a large body and waits for
  // the receiver's go-ahead, which many receivers never give.
  t.headers = curl_slist_append(t.headers, "Expect:");
  for (const std::string& line : headers) t.headers = curl_slist_append(t.headers, line.c_str());
  // Rounded up: a time-out below a millisecond is not "no time-out".
  t.timeoutMs = static_cast<long>((timeoutUs + 999) / 1000);
  t.callback = std::move(callback);
  transfers_.emplace(t.id, std::move(transfer));
  if (!ok()) {
    failLater(t, "HTTP client not available");
  } else {
    waiting_.push_back(t.id);
    t.waiting = true;
    ++queued_;
    startWaiting();
  }
  return t.id;
}

bool AsyncHttpClient::cancel(RequestId id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return false;
  const bool wasActive = it->second->easy != nullptr;
  if (it->second->waiting) --queued_;
  release(*it->second);
  transfers_.erase(it);
  // Its place in waiting_ or failed_ is skipped when reached.
  if (wasActive) startWaiting();
  return true;
}

// ---------------------------------------------------------------------------
// Starting and ending transfers

void AsyncHttpClient::startWaiting() {
  while (active_ < maxActive_ && !waiting_.empty()) {
    const RequestId id = waiting_.front();
    waiting_.pop_front();
    auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    it->second->waiting = false;
    --queued_;
    start(*it->second);
  }
}

void AsyncHttpClient::start(Transfer& t) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    failLater(t, "curl_easy_init() failed");
    return;
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (t.method == Method::Get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  }
  if (t.refusePrivate) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openVettedSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t.veto);
    // A proxy named in the environment (http_proxy and the like) would be
    // the only address checked, and it would reach the private host for us.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepReplyBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t.reply);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (t.timeoutMs > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, t.timeoutMs);
  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  if (added != CURLM_OK) {
    curl_easy_cleanup(easy);
    failLater(t, curl_multi_strerror(added));
    return;
  }
  t.easy = easy;
  ++active_;
}

// Frees what a transfer holds in curl; its entry in transfers_ is the
// caller's to erase.
void AsyncHttpClient::release(Transfer& t) {
  if (t.easy != nullptr) {
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    --active_;
  }
  curl_slist_free_all(t.headers);
  t.headers = nullptr;
}

void AsyncHttpClient::failLater(Transfer& t, std::string error) {
  logApplication(WARNING, this, "AsyncHttpClient", "request", "Cannot start a transfer: %s",
                 error.c_str());
  t.reply.error = std::move(error);
  failed_.push_back(t.id);
  if (failedTimer_ == EventLoop::kNoTimer) {
    failedTimer_ = loop_.addTimer(loop_.clock().nowUs(), [this] {
      failedTimer_ = EventLoop::kNoTimer;
      runFailed();
    });
  }
}

void AsyncHttpClient::runFailed() {
  std::vector<RequestId> ids;
  ids.swap(failed_);
  for (RequestId id : ids) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    release(*t);
    if (t->callback) t->callback(t->reply);
  }
}

// Ends every transfer curl reports done. The ids are collected first: a
// callback may cancel another finished transfer (then it is skipped) or
// start new ones, and curl's messages do not survive the handles' removal.
void AsyncHttpClient::collectDone() {
  std::vector<RequestId> done;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t == nullptr) continue;
    t->result = msg->data.result;
    done.push_back(t->id);
  }
  for (RequestId id : done) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    if (t->result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->reply.status = static_cast<int>(status);
    } else {
      t->reply.status = 0;
      t->reply.error = t->errorBuffer[0] != '\0' ? t->errorBuffer : curl_easy_strerror(t->result);
      // With no address allowed, curl's "could not connect" hides the
      // reason; when another address was tried too, both are told.
      if (!t->veto.refusal.empty()) {
        t->reply.error = t->veto.opened ? t->reply.error + "; " + t->veto.refusal : t->veto.refusal;
      }
    }
    release(*t);
    // The freed place goes to the oldest waiting transfer before the
    // callback can post a new one.
    startWaiting();
    if (t->callback) t->callback(t->reply);
  }
}

// ---------------------------------------------------------------------------
// curl's sockets and timer on the loop

int AsyncHttpClient::onSocket(void*, int fd, int what, void* self, void*) {
  auto* client = static_cast<AsyncHttpClient*>(self);
  if (client->closing_) return 0;
  switch (what) {
    case CURL_POLL_IN:
      client->watch(fd, EPOLLIN);
      break;
    case CURL_POLL_OUT:
      client->watch(fd, EPOLLOUT);
      break;
    case CURL_POLL_INOUT:
      client->watch(fd, EPOLLIN | EPOLLOUT);
      break;
    case CURL_POLL_REMOVE:
      client->unwatch(fd);
      break;
    default:
      break;
  }
  return 0;
}

int AsyncHttpClient::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* client = static_cast<AsyncHttpClient*>(self);
  if (!client->closing_) client->armTimer(timeoutMs);
  return 0;
}

void AsyncHttpClient::watch(int fd, uint32_t events) {
  auto it = watched_.find(fd);
  if (it != watched_.end()) {
    if (it->second == events) return;
    if (loop_.modifyFile(fd, events)) {
      it->second = events;
      return;
    }
    // curl closed the descriptor without saying so and the number came
    // back for a new connection: the old registration is stale.
    loop_.removeFile(fd);
    watched_.erase(it);
  }
  if (!loop_.addFile(fd, events, [this, fd](uint32_t ready) { onSocketReady(fd, ready); })) {
    // The transfer then ends at its time-out.
    logApplication(WARNING, this, "AsyncHttpClient", "watch", "Cannot watch descriptor %d: %s", fd,
                   std::strerror(errno));
    return;
  }
  watched_.emplace(fd, events);
}

void AsyncHttpClient::unwatch(int fd) {
  if (watched_.erase(fd) != 0) loop_.removeFile(fd);
}

// -1: curl waits for nothing; the timerfd may still wake the loop once,
// and curl is asked for nothing. 0: as soon as possible, the loop's next
// pass.
void AsyncHttpClient::armTimer(long timeoutMs) {
  if (timeoutMs < 0) return;
  if (timeoutMs == 0) {
    if (soonTimer_ == EventLoop::kNoTimer) {
      soonTimer_ = loop_.addTimer(loop_.clock().nowUs(), [this] {
        soonTimer_ = EventLoop::kNoTimer;
        curlTimeout();
      });
    }
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t deadline = uint64_t(now.tv_sec) * 1000000000ULL + uint64_t(now.tv_nsec) +
                            uint64_t(timeoutMs) * 1000000ULL;
  if (armedNs_ != 0 && armedNs_ <= deadline) return;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000ULL);
  spec.it_value.tv_nsec = static_cast<long>(deadline % 1000000000ULL);
  if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) == -1) {
    logApplication(SEVERE, this, "AsyncHttpClient", "armTimer", "timerfd_settime() failed: %s",
                   std::strerror(errno));
    return;
  }
  armedNs_ = deadline;
}

void AsyncHttpClient::onTimerFile() {
  uint64_t expirations = 0;
  // EAGAIN: re-armed since it woke the loop; curl is asked anyway and
  // answers with nothing to do.
  while (read(timerFd_, &expirations, sizeof expirations) == -1 && errno == EINTR) {
  }
  armedNs_ = 0;
  curlTimeout();
}

void AsyncHttpClient::curlTimeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  collectDone();
}

void AsyncHttpClient::onSocketReady(int fd, uint32_t events) {
  int mask = 0;
  if (events & (EPOLLIN | EPOLLHUP)) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & EPOLLERR) mask |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  collectDone();
}

}  // namespace messaging
