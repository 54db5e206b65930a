/*
 * Answers the upstream report with no entries and zero counts, except "targetsets", which is the
 * number of configured sets.
 */
#include "management/rest_status.h"

#include <mutex>

#include "config/configuration.h"

void NoUpstreamStatus::statusReport(nlohmann::json& out) {
  size_t targetSets = 0;
  {
    // The lock is held only while counting and is released before `out` is built.
    std::lock_guard<std::mutex> lock(config_.configLock);
    targetSets = config_.confSharedTargetSets.size();
  }
  out = nlohmann::json::object();
  out["statusReport"] = nlohmann::json::array();
  out["summary"] = {{"admindown", 0}, {"targets", 0},    {"targetsets", targetSets},
                    {"bindTX", 0},    {"bindRX", 0},     {"bindTRX", 0},
                    {"bindUnbound", 0}};
}
