// The HTTP backend: each batch is POSTed to the collector as one JSON array
// with its own transfer handle. Only a 2xx answer counts as stored; a
// transfer failure, a time-out or any other status leaves the batch to be
// stored again. Every request carries the batch id in "X-CDR-Batch-Id", the
// same on every retry, so a collector can drop a batch it already has.
#pragma once

#include <curl/curl.h>

#include <string>

#include "cdr/cdr_backend.h"

struct CDRHttpOptions {
  std::string endpoint;
  std::string authHeader;  // a whole header line ("Authorization: ..."), or empty
  bool skipTlsVerify = false;
  long timeoutSeconds = 30;
};

class CDRHttpBackend final : public CDRBackend {
 public:
  // libcurl's global initialisation must have run.
  CDRHttpBackend(CDRHttpOptions options, bool anonymise);
  ~CDRHttpBackend() override;
  CDRHttpBackend(const CDRHttpBackend&) = delete;
  CDRHttpBackend& operator=(const CDRHttpBackend&) = delete;

  bool store(const std::vector<CDRRecord>& batch, uint64_t batchId, int mode,
             std::string& error) override;
  const char* kind() const override { return "http"; }

 private:
  const CDRHttpOptions options_;
  const bool anonymise_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};
