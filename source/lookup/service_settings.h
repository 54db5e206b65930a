// The settings both lookup services read from their configuration section
// ("lookup" or "eli"). A member of the wrong JSON type gives its default with
// a WARNING naming it, so a slip in the file never stops the daemon.
#pragma once

#include <cstdint>
#include <string>

#include "config/configuration.h"
#include "lookup/worker_pool.h"

struct ServiceSettings {
  bool enabled = false;
  std::string url;
  std::string authHeader;
  std::string authUsername;
  std::string authPassword;
  int64_t maxQueueSize = 1000;
  int64_t workerCount = 16;
  int64_t workerCountMin = 1;
  int64_t timeoutMs = 5000;
};

class SectionReader {
 public:
  // Takes configLock for each read.
  SectionReader(ZorbelConfiguration& config, const char* section, const void* owner,
                const char* component);
  std::string text(const char* key, const std::string& def) const;
  int64_t integer(const char* key, int64_t def) const;
  bool flag(const char* key, bool def) const;
  const char* section() const { return section_; }

 private:
  void wrongType(const char* key) const;
  ZorbelConfiguration& config_;
  const char* section_;
  const void* owner_;
  const char* component_;
};

// The members both sections share. Values below their minimum (no worker, a time-out
// of 0) are raised to it; a queue of 0 takes nothing.
ServiceSettings readServiceSettings(const SectionReader& reader);

// The worker pool's share of a service's settings.
WorkerPoolSettings poolSettings(const ServiceSettings& settings);
