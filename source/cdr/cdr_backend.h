// Where finished batches go: a daily CSV file or an HTTP collector. The
// manager's writer thread is the only caller, so a backend needs no lock of
// its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdr/cdr_record.h"

class CDRBackend {
 public:
  virtual ~CDRBackend() = default;
  // Stores batch (records in the shape the CDR mode gives them). batchId
  // names the batch across retries and restarts. True when it is stored;
  // otherwise error says why and nothing of the batch counts as stored.
  virtual bool store(const std::vector<CDRRecord>& batch, uint64_t batchId, int mode,
                     std::string& error) = 0;
  // What the log says the backend is ("file", "http").
  virtual const char* kind() const = 0;
};
