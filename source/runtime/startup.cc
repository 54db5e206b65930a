#include "runtime/startup.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdr/cdr_manager.h"
#include "cdr/cdr_settings.h"
#include "config/configuration.h"
#include "config/ip_whitelist.h"
#include "downstream/deliver_queue.h"
#include "downstream/zorbel_server.h"
#include "downstream/zorbel_session.h"
#include "lookup/ext_logic.h"
#include "lookup/msisdn_lookup.h"
#include "management/admin_client.h"
#include "management/http_server.h"
#include "management/metrics_registry.h"
#include "runtime/build_info.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/signals.h"
#include "upstream/deliver_processing.h"
#include "upstream/smpp_upstream.h"
#include "upstream/tracker.h"

namespace {

constexpr const char* kProgramName = "Tandrel";

// The objects every run needs, built once and kept until exit.
struct ProcessObjects {
  MetricsRegistry& metrics = processMetrics();
  ZorbelConfiguration config{systemClock()};
  SMPPCDRManager cdr{metrics, systemClock()};
};

// The services of daemon mode. The tracker is the process's and outlives
// these (it saves "msgtrack" as the process exits); a client run or a failed
// load never creates it, so those runs leave the directory as it was.
struct DaemonObjects {
  explicit DaemonObjects(ProcessObjects& p)
      : tracker(processTracker()),
        deliverQueue(p.metrics),
        upstream(systemClock(), p.config, p.metrics, tracker),
        relay(tracker, deliverQueue, p.config, p.metrics, systemClock()),
        whitelist(systemClock()),
        server(systemClock(), whitelist,
               [this](int fd, const std::string& ip, int port) {
                 return makeZorbelSession(fd, ip, port, sessionDeps);
               }),
        // Sessions read the loop's clock, which holds the time of the current
        // round, so supervising many idle sessions reads the clock once.
        sessionDeps(p.config, tracker, deliverQueue, p.metrics, server.loopClock(), upstream,
                    false),
        eli(p.config, p.metrics, systemClock()),
        lookup(p.config, p.metrics, systemClock()) {}

  Tracker& tracker;
  DeliverSMQueue deliverQueue;
  SMPPUpstream upstream;
  UpstreamRelayHandler relay;  // submit_sm_resp and deliver_sm from the SMSCs
  IPWhitelist whitelist;
  ZorbelServer server;
  ZorbelSessionDeps sessionDeps;
  ExtLogicIntegrationMaster eli;
  MSISDNLookupMaster lookup;
  // Lookup and ELI answers wake the downstream loop through it.
  std::shared_ptr<LoopWaker> waker = std::make_shared<LoopWaker>();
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

int64_t baseInt(ZorbelConfiguration& config, const char* key, int64_t def) {
  try {
    return config.getBaseInt(key, def);
  } catch (const std::exception&) {
    logApplication(WARNING, nullptr, "Application", "main",
                   "Setting %s is not a number; using %lld", key, static_cast<long long>(def));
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

void shutdownTail(ProcessObjects& p) {
  closeAuditLog();
  if (p.cdr.mode() != CDR_NONE) p.cdr.shutdown();
}

// The simulator draws its message ids from random(); unseeded, every start
// would hand out the ids of the previous run again.
void seedRandom() {
  unsigned int seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<unsigned int>(systemClock().nowUs() ^ static_cast<uint64_t>(getpid()));
  }
  srandom(seed);
}

void runDaemon(ProcessObjects& p) {
  static DaemonObjects d(p);
  seedRandom();
  d.tracker.setDefaultSystemID(baseString(p.config, "dlr.default_system_id", ""));
  d.tracker.setDisableMessageIDTracking(p.config.getBaseBool("dlr.disable_msgid_tracking", false));

  logApplication(INFO, nullptr, "Application", "main", "Starting %s", kProgramName);
  p.metrics.registerAll();
  d.tracker.refreshGauges();  // registering zeroed the tracker's gauges
  {
    std::lock_guard<std::mutex> guard(d.whitelist.whitelistLock);
    d.whitelist.ipWhitelistFile = "ipwhitelist.conf";
  }
  if (p.config.getBaseBool("ipwhitelistonly", false)) d.server.setWhitelistOnly(true);
  d.eli.init();
  d.lookup.init();
  d.sessionDeps.eli = &d.eli;
  d.sessionDeps.lookup = &d.lookup;
  d.sessionDeps.waker = d.waker;
  d.server.setWaker(d.waker);
  d.server.setMaxConnectionsPerIP(
      static_cast<int>(baseInt(p.config, "smpp.max_connections_per_ip", 20)));
  d.server.setTrustedNetworks(p.config.getBaseStringList(
      "smpp.trusted_networks", {"172.30.0.0/16", "172.31.0.0/16"}));
  d.sessionDeps.trace = p.config.getBaseBool("smpp.trace", false);
  // No server.setTracker: an ESME session enters the tracker's registry when
  // the factory makes it and leaves it when destroyed.
  d.sessionDeps.cdr = &p.cdr;
  d.relay.setCDRManager(&p.cdr);
  p.cdr.start();
  d.upstream.setPDUHandler(&d.relay);
  d.server.setDeliveryGate([] { return d.deliverQueue.totalSize() != 0; });
  auditEnabled.store(p.config.getBaseBool("log.audit", false));

  configureApiClient(apiCredentials(), p.config);
  RestApiDeps deps{p.config, p.metrics, d.upstream, apiCredentials(), auditEnabled};
  HttpServerOptions options = httpServerOptionsFrom(p.config);
  // Waits until the server listens (at most 200 ms) instead of always
  // sleeping that long; SMPP starts only when it does.
  startHttpServer(deps, options);

  if (isHttpServerRunning()) {
    d.upstream.startUpstream();
    int smppPort = static_cast<int>(baseInt(p.config, "smpp.port", 2775));
    d.server.run(smppPort, 0, true);
    d.upstream.stopUpstream();
  }
  // Their workers use the metrics and the configuration, which end with the
  // process: they are joined first (an exchange in progress is aborted).
  d.lookup.stop();
  d.eli.stop();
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
  p.cdr.initialize(cdrSettingsFrom(p.config));
  p.cdr.setMode(SMPPCDRManager::modeFromName(sectionString(p.config, "cdr", "mode", "none")));

  if (argc > 1) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (runClientCommand(args, p.config)) return 0;
  }

  runDaemon(p);
  shutdownTail(p);
  return 0;
}
