/*
 * Runs blocking HTTP GET and POST calls on a caller-owned curl easy handle. Both entry points go
 * through perform. It resets the handle, applies the URL, body, headers, keep-alive and limits,
 * then collects the body into a capped buffer. An optional atomic flag can abort the transfer
 * through the progress callback. curlGlobalInitOnce makes sure curl_global_init runs once before
 * any handle is created.
 */
#include "lookup/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "runtime/log.h"

namespace {

// The response buffer of one call. Growing it past the cap makes the write
// callback refuse the octets, which aborts the transfer.
struct ResponseBuffer {
  std::string data;
  bool tooLarge = false;
};

// curl may call this several times per transfer. Any return value other than n makes curl abort
// with a write error.
size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* buffer = static_cast<ResponseBuffer*>(userdata);
  size_t n = size * nmemb;
  // Example: with 100 octets held and a 60-octet chunk, the total is checked against the cap
  // before appending anything.
  if (buffer->data.size() + n > kMaxResponseBytes) {
    buffer->tooLarge = true;
    return 0;
  }
  try {
    buffer->data.append(ptr, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// A non-zero return makes curl abort the transfer. The flag is read on each progress callback.
int abortWhenAsked(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(clientp);
  return abort->load(std::memory_order_relaxed) ? 1 : 0;
}

// Steps 2 to 8 of both functions; body is null for a GET.
bool perform(const void* owner, const char* component, const char* function, CURL* curl,
             const std::string& url, const HTTPHeaders& headers, const std::string* body,
             std::string& response, bool acceptJson, long& httpStatus,
             const HTTPRequestLimits& limits) {
  ResponseBuffer buffer;
  // A null handle, for example from a failed curl_easy_init, fails the call without logging.
  if (curl == nullptr) return false;
  // Nothing of the previous request carries over; the connection cache does.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy this data, so body must stay alive until curl_easy_perform returns. It
    // does, because it is the caller's string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  // The Accept header goes first, before the caller's headers.
  if (acceptJson) list = curl_slist_append(list, "Accept: application/json");
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 60L);
  // Worker threads: time-outs must not use signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (limits.timeoutMs != 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeoutMs));
  }
  if (limits.abort != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenAsked);
    // Progress callbacks are off by default, so NOPROGRESS is set to 0 to enable them.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.abort));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode result = curl_easy_perform(curl);
  // The header list is freed only after perform, because curl reads it during the transfer.
  curl_slist_free_all(list);
  if (result != CURLE_OK) {
    // A refused chunk shows up here as a failed perform, and tooLarge tells that case apart in the
    // log.
    if (buffer.tooLarge) {
      logApplication(WARNING, owner, component, function,
                     "Response body larger than %zu octets: transfer aborted", kMaxResponseBytes);
    }
    logApplication(WARNING, owner, component, function, "curl_easy_perform() failed: %s",
                   curl_easy_strerror(result));
    return false;
  }
  response = std::move(buffer.data);
  // The status stays -1 if curl cannot report a response code.
  httpStatus = -1;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
  // The check skips building the long FINEST message when that level is off.
  if (logEnabled(FINEST)) {
    logApplication(FINEST, owner, component, function, "HTTP Status: %ld; Response: %s",
                   httpStatus, response.c_str());
  }
  // An empty body fails the call even when the transfer succeeded and the status is 2xx.
  return !response.empty();
}

}  // namespace

void curlGlobalInitOnce() {
  static std::once_flag once;
  // call_once makes concurrent first handle creations safe and runs the global init only once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle::CurlHandle() {
  curlGlobalInitOnce();
  // This can leave curl_ null, and perform then fails each call that uses it.
  curl_ = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  // The null check skips cleanup when init failed.
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

bool makeHTTPGETRequest(const void* owner, const char* component, CURL* handle,
                        const std::string& url, const HTTPHeaders& headers,
                        std::string& response, bool acceptJson, long& httpStatus,
                        const HTTPRequestLimits& limits) {
  return perform(owner, component, "makeHTTPGETRequest", handle, url, headers, nullptr, response,
                 acceptJson, httpStatus, limits);
}

bool makeHTTPPOSTRequest(const void* owner, const char* component, CURL* handle,
                         const std::string& url, const HTTPHeaders& headers,
                         const std::string& body, std::string& response, bool acceptJson,
                         long& httpStatus, const HTTPRequestLimits& limits) {
  return perform(owner, component, "makeHTTPPOSTRequest", handle, url, headers, &body, response,
                 acceptJson, httpStatus, limits);
}
