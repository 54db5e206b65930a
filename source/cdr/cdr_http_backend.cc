/*
 * Sends each batch to an HTTP collector as a POST of one JSON array, using a single libcurl easy
 * handle that is created once and reset before every request. Fixed headers are built once in the
 * constructor. Each call copies them into a per-request list behind an X-CDR-Batch-Id header.
 * Success requires both a completed transfer and a 2xx status; anything else fills error and
 * returns false.
 */
#include "cdr/cdr_http_backend.h"

#include <cstdio>

#include "cdr/cdr_format.h"

namespace {

// The collector's answer body is not used.
size_t discardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

}  // namespace

CDRHttpBackend::CDRHttpBackend(CDRHttpOptions options, bool anonymise)
    : options_(std::move(options)), anonymise_(anonymise) {
  // curl_easy_init can return null; store then fails every batch with an error instead of
  // crashing.
  curl_ = curl_easy_init();
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  if (!options_.authHeader.empty()) headers_ = curl_slist_append(headers_, options_.authHeader.c_str());
}

CDRHttpBackend::~CDRHttpBackend() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

bool CDRHttpBackend::store(const std::vector<CDRRecord>& batch, uint64_t batchId, int mode,
                           std::string& error) {
  if (batch.empty()) return true;
  if (curl_ == nullptr) {
    error = "no HTTP transfer handle";
    return false;
  }
  std::string body;
  // Any exception from building the JSON fails only this batch, which then stays to be stored
  // again.
  try {
    body = batchJSON(batch, mode, anonymise_);
  } catch (const std::exception& e) {
    error = std::string("Exception during CDR HTTP send: ") + e.what();
    return false;
  }
  char idHeader[64];
  // The id is printed as 16 hex digits padded with zeros: id 255 gives 00000000000000ff.
  snprintf(idHeader, sizeof idHeader, "X-CDR-Batch-Id: %016llx", (unsigned long long)batchId);
  // A new list is built per request because the id header changes; it is freed right after
  // curl_easy_perform.
  curl_slist* headers = curl_slist_append(nullptr, idHeader);
  for (curl_slist* h = headers_; h != nullptr; h = h->next) headers = curl_slist_append(headers, h->data);

  // Reset clears every option left by the previous request, including the header list that was
  // freed. It keeps the handle's open connections for reuse.
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_URL, options_.endpoint.c_str());
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the data, so body must stay alive until curl_easy_perform returns,
  // which it does as a local.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discardBody);
  // Prevents libcurl from using signals for its timeouts, which matters because this runs on the
  // writer thread.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, options_.timeoutSeconds);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, options_.timeoutSeconds);
  if (options_.skipTlsVerify) {
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode rc = curl_easy_perform(curl_);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    error = std::string("CDR HTTP send failed: ") + curl_easy_strerror(rc);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 to 299 count as stored: 204 succeeds, while a redirect or 500 fails and the batch is
  // stored again.
  if (status < 200 || status > 299) {
    error = "CDR HTTP send failed: the collector answered " + std::to_string(status);
    return false;
  }
  return true;
}
