#include "runtime/startup.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdr/cdr_manager.h"
#include "config/configuration.h"
#include "config/ip_whitelist.h"
#include "management/admin_client.h"
#include "management/http_server.h"
#include "management/metrics_registry.h"
#include "management/rest_status.h"
#include "runtime/build_info.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/signals.h"
#include "upstream/tracker.h"

namespace {

constexpr const char* kProgramName = "Tandrel";

// The process-wide objects, built at program load and kept until exit.
struct ProcessObjects {
  // The registry and the tracker come first: the tracker loads "msgtrack"
  // here and saves it when the process exits.
  MetricsRegistry& metrics = processMetrics();
  Tracker& tracker = processTracker();
  ZorbelConfiguration config{systemClock()};
  IPWhitelist whitelist{systemClock()};
  SMPPCDRManager cdr;
  NoUpstreamStatus upstreamStatus{config};
};

ProcessObjects& processObjects() {
  static ProcessObjects objects;
  return objects;
}

void printBanner() {
  printf("Korvanix %s | Build time: %s %s | Build %s\n", kProgramName, kBuildDate, kBuildTime,
         kBuildRevision);
}

// A string or integer setting of another JSON type would throw from the
// getter; the daemon starts with the default instead and says so.
std::string baseString(ZorbelConfiguration& config, const char* key, const char* def) {
  try {
    return config.getBaseString(key, def);
  } catch (const std::exception&) {
    logApplication(WARNING, nullptr, "Application", "main",
                   "Setting %s is not a string; using \"%s\"", key, def);
    return def;
  }
}

std::string sectionString(ZorbelConfiguration& config, const char* section, const char* key,
                          const char* def) {
  try {
    return config.getSectionString(section, key, def);
  } catch (const std::exception&) {
    logApplication(WARNING, nullptr, "Application", "main",
                   "Setting %s.%s is not a string; using \"%s\"", section, key, def);
    return def;
  }
}

// Sleeps the whole duration even when signals interrupt it.
void sleepFully(long milliseconds) {
  struct timespec left {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void shutdownTail(ProcessObjects& p) {
  closeAuditLog();
  if (p.cdr.mode() != CDR_NONE) p.cdr.shutdown();
}

// The SMPP service's place in the sequence: returns once a stop is requested.
void serveUntilStopped() {
  installSignalHandlers();
  while (!stopRequested.load()) {
    struct timespec tick {0, 50 * 1000000L};
    nanosleep(&tick, nullptr);  // a signal ends the sleep early
  }
}

void runDaemon(ProcessObjects& p) {
  logApplication(INFO, nullptr, "Application", "main", "Starting %s", kProgramName);
  p.metrics.registerAll();
  p.tracker.refreshGauges();  // registering zeroed the tracker's gauges
  {
    std::lock_guard<std::mutex> guard(p.whitelist.whitelistLock);
    p.whitelist.ipWhitelistFile = "ipwhitelist.conf";
  }
  auditEnabled.store(p.config.getBaseBool("log.audit", false));

  configureApiClient(apiCredentials(), p.config);
  RestApiDeps deps{p.config, p.metrics, p.upstreamStatus, apiCredentials(), auditEnabled};
  HttpServerOptions options = httpServerOptionsFrom(p.config);
  startHttpServer(deps, options);
  sleepFully(200);

  if (isHttpServerRunning()) {
    serveUntilStopped();
    printf("Waiting on upstream connections closing\n");
  }
  stopHttpServer();
  logApplication(INFO, nullptr, "Application", "main", "Stopped %s", kProgramName);
}

}  // namespace

int runProcess(int argc, char** argv) {
  // Lines reach a pipe or file as they are written, not at exit.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printBanner();
  if (argc > 1 && std::strcmp(argv[1], "version") == 0) return 0;

  ProcessObjects& p = processObjects();
  bool fileMissing = false;
  if (!p.config.performLoad(fileMissing)) {
    if (fileMissing) {
      p.config.createDefaultConfiguration();
      logApplication(INFO, nullptr, "Application", "main", "Created configuration");
    }
    shutdownTail(p);
    return 0;
  }

  setLogLevel(logLevelFromName(baseString(p.config, "log.level", "INFO").c_str()));
  p.tracker.setDefaultSystemID(baseString(p.config, "dlr.default_system_id", ""));
  p.tracker.setDisableMessageIDTracking(p.config.getBaseBool("dlr.disable_msgid_tracking", false));

  p.cdr.initialize(sectionString(p.config, "cdr", "directory", "cdrs"));
  p.cdr.setMode(SMPPCDRManager::modeFromName(sectionString(p.config, "cdr", "mode", "none")));

  if (argc > 1) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (runClientCommand(args, p.config)) return 0;
  }

  runDaemon(p);
  shutdownTail(p);
  return 0;
}
