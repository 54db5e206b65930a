// The file backend: batches appended to "cdrs-%Y%m%d.csv" in the CDR
// directory, one file per UTC day (shifted by the rotation offset), each
// file starting with the header line.
#pragma once

#include <cstdint>
#include <string>

#include "cdr/cdr_backend.h"
#include "runtime/clock.h"

class CDRFileBackend final : public CDRBackend {
 public:
  // directory ends with "/".
  CDRFileBackend(Clock& clock, std::string directory, int offsetMinutes, bool anonymise);

  // Appends the whole batch or nothing: a write that fails part-way (disk
  // full) is cut back to the file's previous end, so no torn line stays
  // and a retry does not repeat lines. Written lines survive the end of the
  // process (they are in the kernel's hands); a sync per batch would cost
  // the relay more than the power-loss window it closes. A missing
  // directory is created again.
  bool store(const std::vector<CDRRecord>& batch, uint64_t batchId, int mode,
             std::string& error) override;
  const char* kind() const override { return "file"; }

  // The file the next batch goes to (after rotation at the day boundary).
  const std::string& currentFile();

 private:
  void rotate();

  Clock& clock_;
  const std::string directory_;
  const int offsetMinutes_;
  const bool anonymise_;
  int64_t dayStart_ = 0;
  bool haveDay_ = false;
  std::string fileName_;
  std::string text_;  // reused per batch
};

// Creates directory (one level, mode 0755) when it does not exist. False
// with errno kept when it cannot.
bool ensureCDRDirectory(const std::string& directory);
