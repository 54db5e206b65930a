/*
 * Turns the "cdr" configuration section into CDRSettings, reading each key through helpers that
 * log and fall back to a default when a value has the wrong type or lies below its minimum.
 */
#include "cdr/cdr_settings.h"

#include "config/configuration.h"
#include "runtime/log.h"

namespace {

const char* const kSection = "cdr";

void warnType(const char* key) {
  logApplication(WARNING, nullptr, "SMPPCDRManager", "initialize",
                 "Setting cdr.%s has the wrong type; using its default", key);
}

// Any exception from the getter counts as a wrong type and yields the default.
std::string text(const ZorbelConfiguration& c, const char* key, const std::string& def) {
  try {
    return c.getSectionString(kSection, key, def);
  } catch (const std::exception&) {
    warnType(key);
    return def;
  }
}

// Returns def both for a wrong type and for a value below min; any upper bound is left to the
// caller.
int64_t number(const ZorbelConfiguration& c, const char* key, int64_t def, int64_t min) {
  int64_t v = def;
  try {
    v = c.getSectionInt(kSection, key, def);
  } catch (const std::exception&) {
    warnType(key);
    return def;
  }
  if (v < min) {
    logApplication(WARNING, nullptr, "SMPPCDRManager", "initialize",
                   "Setting cdr.%s is %lld, below %lld; using %lld", key, (long long)v,
                   (long long)min, (long long)def);
    return def;
  }
  return v;
}

}  // namespace

CDRSettings cdrSettingsFrom(const ZorbelConfiguration& c) {
  CDRSettings s;
  s.directory = text(c, "directory", s.directory);
  s.httpBackend = text(c, "backend", "file") == "http";
  s.batchSize = static_cast<size_t>(number(c, "batch_size", 1000, 1));
  s.flushIntervalSeconds = number(c, "batch_flush_interval", s.flushIntervalSeconds, 1);
  s.cleanupIntervalHours = number(c, "cleanup_interval", s.cleanupIntervalHours, 1);
  // The offset is kept within plus or minus one day in minutes: -1500 is logged and becomes 0, and
  // 1500 becomes 0 without a warning.
  s.rotationOffsetMinutes = number(c, "rotation_timezone_offset", 0, -24 * 60);
  if (s.rotationOffsetMinutes > 24 * 60) s.rotationOffsetMinutes = 0;
  s.anonymise = c.getSectionBool(kSection, "anonymise", false);
  s.httpEndpoint = text(c, "http_endpoint", "");
  s.httpAuthHeader = text(c, "http_auth_header", "");
  s.httpSkipTlsVerify = c.getSectionBool(kSection, "http_skip_tls_verify", false);
  s.httpTimeoutSeconds = number(c, "http_timeout", s.httpTimeoutSeconds, 1);
  s.retryIntervalMinMs = number(c, "retry_interval_min_ms", s.retryIntervalMinMs, 1);
  s.retryIntervalMaxMs = number(c, "retry_interval_max_ms", s.retryIntervalMaxMs, 1);
  // The back-off cannot start above its ceiling: a minimum of 5000 with a maximum of 1000 gives
  // 5000 for both.
  if (s.retryIntervalMaxMs < s.retryIntervalMinMs) s.retryIntervalMaxMs = s.retryIntervalMinMs;
  return s;
}
