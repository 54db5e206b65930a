/*
 * Reads a service's section through SectionReader, which holds configLock for each read and turns
 * a wrongly typed text or integer setting into its default with a WARNING. The numbers are then
 * clamped into working ranges, and the pool's share is copied into WorkerPoolSettings.
 */
#include "lookup/service_settings.h"

#include <algorithm>

#include "runtime/log.h"

SectionReader::SectionReader(ZorbelConfiguration& config, const char* section, const void* owner,
                             const char* component)
    : config_(config), section_(section), owner_(owner), component_(component) {}

void SectionReader::wrongType(const char* key) const {
  logApplication(WARNING, owner_, component_, "init",
                 "Setting %s.%s has the wrong type; using its default", section_, key);
}

std::string SectionReader::text(const char* key, const std::string& def) const {
  // Each read takes the lock separately, so settings read in turn are not one atomic snapshot.
  std::lock_guard<std::mutex> lock(config_.configLock);
  try {
    return config_.getSectionString(section_, key, def);
  } catch (const std::exception&) {
    wrongType(key);
    return def;
  }
}

int64_t SectionReader::integer(const char* key, int64_t def) const {
  std::lock_guard<std::mutex> lock(config_.configLock);
  try {
    return config_.getSectionInt(section_, key, def);
  } catch (const std::exception&) {
    wrongType(key);
    return def;
  }
}

bool SectionReader::flag(const char* key, bool def) const {
  std::lock_guard<std::mutex> lock(config_.configLock);
  return config_.getSectionBool(section_, key, def);
}

ServiceSettings readServiceSettings(const SectionReader& r) {
  ServiceSettings s;
  s.enabled = r.flag("enabled", false);
  s.url = r.text("url", "");
  s.authHeader = r.text("auth_header", "");
  s.authUsername = r.text("auth_username", "");
  s.authPassword = r.text("auth_password", "");
  // A queue size of 0 is allowed and makes the pool refuse every add.
  s.maxQueueSize = std::clamp<int64_t>(r.integer("max_queue_size", 1000), 0, 100000000);
  s.workerCount = std::clamp<int64_t>(r.integer("worker_count", 16), 1, 1024);
  // This needs the clamped workerCount above; worker_count 4 with worker_count_min 10 gives a
  // minimum of 4.
  s.workerCountMin = std::clamp<int64_t>(r.integer("worker_count_min", 1), 1, s.workerCount);
  s.timeoutMs = std::clamp<int64_t>(r.integer("timeout_ms", 5000), 1, 3600000);
  return s;
}

WorkerPoolSettings poolSettings(const ServiceSettings& settings) {
  WorkerPoolSettings pool;
  // The clamps in readServiceSettings keep these casts in range.
  pool.workerCount = static_cast<int>(settings.workerCount);
  pool.workerCountMin = static_cast<int>(settings.workerCountMin);
  pool.maxQueueSize = static_cast<size_t>(settings.maxQueueSize);
  return pool;
}
