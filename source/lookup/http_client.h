// The two request functions through which the MSISDN lookup and the external
// logic services talk to their HTTP services, on libcurl's easy interface.
//
// Each worker thread owns one easy handle (CurlHandle) for its whole life and
// hands it to every call, so the connection to the service is kept alive and
// reused; a handle is never shared between threads. The functions reset the
// handle, set it up for one request, perform it and return the body and the
// HTTP status. They keep no other state.
//
// Bounds the services cannot lift: every request ends within its time-out
// (a time-out is a failed transfer), a body larger than kMaxResponseBytes is
// refused (the transfer is aborted), redirects are not followed (a 3xx is
// returned like any other status) and a caller's abort flag ends a transfer
// in progress (shutdown).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

typedef void CURL;

// libcurl's global initialisation, exactly once per process, before the
// first handle is made. Safe to call from any number of threads at once.
void curlGlobalInitOnce();

// One worker's easy handle. Made when the worker starts, cleaned up when it
// ends.
class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_ = nullptr;
};

// Limits of one request.
struct HTTPRequestLimits {
  // Whole transfer, connect included. 0 leaves libcurl's default (none).
  uint32_t timeoutMs = 5000;
  // When it becomes true the transfer in progress is aborted (a failure).
  const std::atomic<bool>* abort = nullptr;
};

// A response body beyond this size aborts the transfer: the answers of the
// lookup and ELI services are a few hundred octets.
constexpr size_t kMaxResponseBytes = 1024 * 1024;

// Complete header lines ("Name: value"), sent in ascending byte order.
using HTTPHeaders = std::set<std::string>;

// owner and component name the calling service in log lines. True when the
// transfer completed and the body is not empty; response and httpStatus are
// then set (also for an empty body, which answers false). False without
// touching response or httpStatus when the handle is missing or the
// transfer failed (refused, timed out, aborted, body too large), with a
// WARNING line. An HTTP error status is not a failure here.
bool makeHTTPGETRequest(const void* owner, const char* component, CURL* handle,
                        const std::string& url, const HTTPHeaders& headers,
                        std::string& response, bool acceptJson, long& httpStatus,
                        const HTTPRequestLimits& limits = HTTPRequestLimits());

// The same as a POST of body (sent unchanged, with its exact length).
bool makeHTTPPOSTRequest(const void* owner, const char* component, CURL* handle,
                         const std::string& url, const HTTPHeaders& headers,
                         const std::string& body, std::string& response, bool acceptJson,
                         long& httpStatus, const HTTPRequestLimits& limits = HTTPRequestLimits());
