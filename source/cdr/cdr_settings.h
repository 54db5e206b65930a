// The "cdr" section as a plain record with its defaults.
#pragma once

#include <cstdint>
#include <string>

class ZorbelConfiguration;

struct CDRSettings {
  std::string directory = "cdrs";  // a "/" is appended when missing
  bool httpBackend = false;        // "backend" exactly "http"
  size_t batchSize = 1000;
  int64_t flushIntervalSeconds = 30;
  int64_t cleanupIntervalHours = 24;
  int64_t rotationOffsetMinutes = 0;
  bool anonymise = false;
  std::string httpEndpoint;
  std::string httpAuthHeader;
  bool httpSkipTlsVerify = false;
  int64_t httpTimeoutSeconds = 30;
  // Back-off of the spool's retries: doubles from the first to the most.
  int64_t retryIntervalMinMs = 1000;
  int64_t retryIntervalMaxMs = 60000;
};

// Reads the "cdr" section. A value of the wrong type, or a number out of
// range (a batch size or interval below 1), is logged and its default used.
CDRSettings cdrSettingsFrom(const ZorbelConfiguration& config);
