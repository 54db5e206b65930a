#include "daemon/startup.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cdr/cdr_manager.h"
#include "cdr/cdr_settings.h"
#include "config/configuration.h"
#include "config/ip_whitelist.h"
#include "downstream/bind_check_pool.h"
#include "downstream/bound_esme_board.h"
#include "downstream/deliver_queue.h"
#include "downstream/zorbel_server.h"
#include "downstream/zorbel_session.h"
#include "lookup/ext_logic.h"
#include "lookup/msisdn_lookup.h"
#include "management/admin_client.h"
#include "management/http_server.h"
#include "messaging/messaging_server.h"
#include "messaging/webhook_policy.h"
#include "messaging/webhook_relay.h"
#include "metrics/metrics_registry.h"
#include "runtime/build_info.h"
#include "runtime/clock.h"
#include "daemon/durable_state.h"
#include "runtime/log.h"
#include "runtime/net_address.h"
#include "runtime/tls_context.h"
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
  // The TLS contexts validation built (null when that listener has no TLS):
  // the daemon serves with these, so the files are read once.
  std::shared_ptr<tls::ReloadableServerContext> smppTls;
  std::shared_ptr<tls::ReloadableServerContext> apiTls;
  std::shared_ptr<tls::ReloadableServerContext> messagingTls;
};

// The services of daemon mode. The tracker is the process's and outlives
// these (it saves "msgtrack" as the process exits); a client run or a failed
// load never creates it, so those runs leave the directory as it was.
struct DaemonObjects {
  explicit DaemonObjects(ProcessObjects& p)
      : tracker(processTracker()),
        deliverQueue(p.metrics),
        boundESMEs(deliverQueue),
        durable(tracker, deliverQueue, p.metrics),
        upstream(systemClock(), p.config, p.metrics, tracker),
        relay(tracker, deliverQueue, p.config, p.metrics, systemClock()),
        whitelist(systemClock()),
        bindChecks(BindCheckPool::defaultWorkers(), waker),
        server(systemClock(), whitelist,
               [this](int fd, const std::string& ip, int port) {
                 return makeZorbelSession(fd, ip, port, sessionDeps);
               }),
        // Sessions read the loop's clock, which holds the time of the current
        // round, so supervising many idle sessions reads the clock once.
        sessionDeps(p.config, deliverQueue, p.metrics, server.loopClock(), false),
        eli(p.config, p.metrics, systemClock()),
        lookup(p.config, p.metrics, systemClock()) {}

  // The downstream loop's one wake-up: lookup and ELI answers, bind checks
  // done, queued deliver_sm and output other threads left on ESME sessions.
  std::shared_ptr<LoopWaker> waker = std::make_shared<LoopWaker>();
  Tracker& tracker;
  DeliverSMQueue deliverQueue;
  BoundESMEBoard boundESMEs;  // the status page's list of bound sessions
  ESMERateShares rateShares;  // the ESMEs' limits shared by a cluster
  DurableState durable;  // before the server: sessions requeue into it as they go
  SMPPUpstream upstream;
  UpstreamRelayHandler relay;  // submit_sm_resp and deliver_sm from the SMSCs
  IPWhitelist whitelist;
  BindCheckPool bindChecks;  // bcrypt checks of binds, off the loop thread
  ZorbelServer server;
  ZorbelSessionDeps sessionDeps;
  ExtLogicIntegrationMaster eli;
  MSISDNLookupMaster lookup;
};

ProcessObjects& processObjects() {
  static ProcessObjects objects;
  return objects;
}

void printBanner() {
  printf("Korvanix %s | Build time: %s %s | Build %s\n", kProgramName, kBuildDate, kBuildTime,
         kBuildRevision);
}

// Exit statuses: 0 done, 1 could not run (or a client request failed),
// 2 a usage error.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printUsage(FILE* out) {
  fputs("Usage: tandrel [word [operands]]\n"
        "Run in the directory that holds tandrel.conf. Without a word it runs the daemon.\n"
        "  version                                      print the banner and exit\n"
        "  help, --help                                 print this list and exit\n"
        "  check                                        validate tandrel.conf without starting (exit 0 valid, 1 not)\n"
        "  esmeAdd <systemid> <targetset-name>          add an ESME to the running daemon\n"
        "  esmeModify <systemid> <targetset-name>       change an ESME's target set\n"
        "  esmeRemove <systemid>                        remove an ESME\n"
        "  esmeView <systemid>                          print one ESME\n"
        "  esmeList                                     print all ESMEs\n"
        "  targetSetAdd <id> <name> [true]              add a target set (true: submits enabled)\n"
        "  targetSetModify <id> <name> [true]           change a target set\n"
        "  targetSetRemove <id>                         remove a target set\n"
        "  targetSetList                                print all target sets\n"
        "Exit status: 0 done, 1 could not start or a command failed, 2 usage error.\n",
        out);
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

// The SMPP TLS listener's files, when "smpp.tls_port" asks for one.
tls::ServerFiles smppTlsFiles(ZorbelConfiguration& config) {
  return {baseString(config, "smpp.tls_cert", ""), baseString(config, "smpp.tls_key", ""),
          baseString(config, "smpp.tls_client_ca", "")};
}

// HTTPS for the messaging listener when "messaging.tls_cert" (and
// "messaging.tls_key") are set.
tls::ServerFiles messagingTlsFiles(ZorbelConfiguration& config) {
  return {baseString(config, "messaging.tls_cert", ""), baseString(config, "messaging.tls_key", ""), ""};
}

// HTTPS for the REST API when "api.tls_cert" (and "api.tls_key") are set.
tls::ServerFiles apiTlsFiles(ZorbelConfiguration& config) {
  return {baseString(config, "api.tls_cert", ""), baseString(config, "api.tls_key", ""), ""};
}

// A TLS listener whose certificate or key cannot be used stops the start
// (F8): better no daemon than one that silently serves without TLS.
bool checkTlsSettings(ProcessObjects& p) {
  p.smppTls.reset();
  p.apiTls.reset();
  int64_t port = baseInt(p.config, "smpp.tls_port", 0);
  if (port < 0 || port > 65535) {
    logApplication(SEVERE, nullptr, "Application", "main", "Setting smpp.tls_port %lld is not a TCP port",
                   static_cast<long long>(port));
    return false;
  }
  bool ok = true;
  std::string error;
  if (port != 0) {
    p.smppTls = std::make_shared<tls::ReloadableServerContext>();
    if (!p.smppTls->load(smppTlsFiles(p.config), error)) {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "SMPP over TLS (smpp.tls_port %lld) cannot start: smpp.tls_cert/smpp.tls_key: %s",
                     static_cast<long long>(port), error.c_str());
      ok = false;
    }
  }
  tls::ServerFiles messaging = messagingTlsFiles(p.config);
  p.messagingTls.reset();
  if (!messaging.certFile.empty() || !messaging.keyFile.empty()) {
    p.messagingTls = std::make_shared<tls::ReloadableServerContext>();
    if (!p.messagingTls->load(messaging, error)) {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "HTTPS for the messaging listener cannot start: messaging.tls_cert/messaging.tls_key: %s",
                     error.c_str());
      ok = false;
    }
  }
  tls::ServerFiles api = apiTlsFiles(p.config);
  if (!api.certFile.empty() || !api.keyFile.empty()) {
    p.apiTls = std::make_shared<tls::ReloadableServerContext>();
    if (!p.apiTls->load(api, error)) {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "HTTPS for the REST API cannot start: api.tls_cert/api.tls_key: %s", error.c_str());
      ok = false;
    }
  }
  return ok;
}

// Everything that decides whether the daemon can start on this configuration
// and that can be known without starting it; `check` runs exactly this, so
// a start-up condition added here is checked there too. Writes nothing.
bool validateConfiguration(ProcessObjects& p, bool& fileMissing) {
  p.config.webhookUrlCheck = [](const std::string& url, bool allowPrivate) {
    std::string why = messaging::checkCallbackUrl(url, allowPrivate);
    // A name that does not resolve now may tomorrow: every call judges the
    // addresses it connects to, so only what is known to be refused is.
    if (why == messaging::kCallbackHostUnresolved) {
      logApplication(WARNING, nullptr, "Application", "main",
                     "webhook_url %s: its host does not resolve now (checked again at every call)", url.c_str());
      why.clear();
    }
    return why;
  };
  if (!p.config.performLoad(fileMissing)) return false;
  bool ok = true;
  // A port outside 1..65535 would be cut to 16 bits and listened on silently.
  int64_t smppPort = baseInt(p.config, "smpp.port", 2775);
  if (smppPort < 1 || smppPort > 65535) {
    logApplication(SEVERE, nullptr, "Application", "main", "Setting smpp.port %lld is not a TCP port",
                   static_cast<long long>(smppPort));
    ok = false;
  }
  // 0 opens no messaging listener.
  int64_t messagingPort = baseInt(p.config, "messaging.port", 0);
  if (messagingPort < 0 || messagingPort > 65535) {
    logApplication(SEVERE, nullptr, "Application", "main", "Setting messaging.port %lld is not a TCP port",
                   static_cast<long long>(messagingPort));
    ok = false;
  }
  if (!checkTlsSettings(p)) ok = false;
  if (!DurableState::backendSettings(p.config, nullptr)) ok = false;
  // A listening address must be one this host can bind: a wildcard or a
  // literal address; a name would have to be resolved to one of several.
  for (const char* key : {"smpp.address", "api.address", "messaging.address"}) {
    std::string address = baseString(p.config, key, "::");
    net::IPAddress parsed;
    if (!net::parseIPAddress(address, parsed)) {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "Setting %s \"%s\" is not an IPv4 or IPv6 address", key, address.c_str());
      ok = false;
    }
  }
  return ok;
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

// The messaging listener ("messaging.port", 0: none): its submissions enter
// the downstream server through sessions of the HTTP door. False when it
// cannot listen (the daemon then does not start, F8).
bool startMessaging(ProcessObjects& p, ZorbelServer& server, DeliverSMQueue& calls,
                    std::unique_ptr<messaging::MessagingServer>& out) {
  const int64_t port = baseInt(p.config, "messaging.port", 0);
  if (port == 0) return true;
  messaging::MessagingSettings s;
  s.http.address = baseString(p.config, "messaging.address", "::");
  s.http.port = static_cast<int>(port);
  s.http.tls = p.messagingTls;
  s.maxParts = static_cast<size_t>(std::clamp<int64_t>(baseInt(p.config, "messaging.max_parts", 10), 1, 255));
  {
    std::lock_guard<std::mutex> lock(p.config.configLock);
    s.allowPrivateCallbacks = p.config.getBaseBool("messaging.allow_private_callbacks", false);
  }
  s.recordTtlUs = static_cast<uint64_t>(std::max<int64_t>(1, baseInt(p.config, "dlr.msgid_ttl", 259200))) * 1000000;
  messaging::MessagingHooks hooks;
  hooks.calls = &calls;
  hooks.adoptLink = [&server](int fd, const std::string& ip, int peerPort) {
    server.adoptInternal(fd, ip, peerPort, [](SMPPSessionServer& session) {
      static_cast<ZorbelSession&>(session).openHttpDoor();
    });
  };
  out = std::make_unique<messaging::MessagingServer>(s, systemClock(), std::move(hooks));
  std::string error;
  if (!out->start(error)) {
    logApplication(SEVERE, nullptr, "Application", "main",
                   "Cannot serve messaging on %s:%lld (%s)", s.http.address.c_str(),
                   static_cast<long long>(port), error.c_str());
    out.reset();
    return false;
  }
  return true;
}

// Runs the daemon until a stop is requested. False when it could not serve
// (a port it cannot listen on, a listener that broke), with the cause logged.
bool runDaemon(ProcessObjects& p) {
  // A log rotation during start-up must not kill the process either.
  installHangupHandler();
  static DaemonObjects d(p);
  seedRandom();
  d.tracker.setDefaultSystemID(baseString(p.config, "dlr.default_system_id", ""));
  d.tracker.setDisableMessageIDTracking(p.config.getBaseBool("dlr.disable_msgid_tracking", false));

  logApplication(INFO, nullptr, "Application", "main", "Starting %s", kProgramName);
  p.metrics.registerAll();
  if (!d.durable.start(p.config)) return false;
  // "Durable up to N" goes to the upstream loop, which holds the answers
  // that wait for it.
  d.tracker.stateStore().setDurableListener([] { d.upstream.durableAdvanced(); });
  {
    std::lock_guard<std::mutex> lock(p.config.configLock);
    p.metrics.setKnownESMEs(p.config.boundSystemIds());
  }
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
  d.sessionDeps.stateStore = d.durable.store();
  d.sessionDeps.waker = d.waker;
  d.server.setWaker(d.waker);
  d.deliverQueue.setWaker(d.waker);
  d.server.setMaxConnectionsPerIP(
      static_cast<int>(baseInt(p.config, "smpp.max_connections_per_ip", 20)));
  d.server.setTrustedNetworks(p.config.getBaseStringList(
      "smpp.trusted_networks", {"172.30.0.0/16", "172.31.0.0/16"}));
  d.sessionDeps.trace = p.config.getBaseBool("smpp.trace", false);
  d.server.setListenAddress(baseString(p.config, "smpp.address", "::"));
  if (p.smppTls) {
    d.server.setTlsListener(static_cast<int>(baseInt(p.config, "smpp.tls_port", 0)), p.smppTls);
  }
  d.sessionDeps.screener = &d.server.screener();
  d.sessionDeps.bindChecks = &d.bindChecks;
  d.sessionDeps.boundESMEs = &d.boundESMEs;
  if (d.durable.operate(d.upstream, d.rateShares, p.config)) d.sessionDeps.rateShares = &d.rateShares;
  // Receipts and MO of ESMEs with "delivery": "webhook", and the receipt
  // calls of messages sent over HTTP, leave from the deliver queue.
  messaging::WebhookRelaySettings relaySettings;
  relaySettings.ttlUs = static_cast<uint64_t>(std::max<int64_t>(1, baseInt(p.config, "deliver.ttl", 259200))) * 1000000;
  {
    std::lock_guard<std::mutex> lock(p.config.configLock);
    relaySettings.allowPrivate = p.config.getBaseBool("messaging.allow_private_callbacks", false);
  }
  auto webhooks = std::make_unique<messaging::WebhookRelay>(
      d.deliverQueue, p.metrics, systemClock(), relaySettings, [&p] {
        messaging::WebhookTargets targets;
        std::lock_guard<std::mutex> lock(p.config.configLock);
        for (const auto& [key, esme] : p.config.confESME) {
          if (esme.webhookUrl.empty() && esme.webhookSecret.empty()) continue;
          targets[key] = {esme.systemId, esme.webhookUrl, esme.webhookSecret, esme.deliveryWebhook};
        }
        return targets;
      });
  messaging::WebhookRelay* relayOfWebhooks = webhooks.get();
  // Calls waiting beyond what the relay holds keep their lifetime there:
  // past it they become dead letters, not dropped.
  d.deliverQueue.setExpiryOwner([relayOfWebhooks](std::string_view key) { return relayOfWebhooks->ownsExpiry(key); });
  d.durable.share(d.boundESMEs, &p.cdr, p.config, [relayOfWebhooks] { return relayOfWebhooks->keys(); });
  d.server.addPassWork([] { d.bindChecks.runCompletions(); });
  d.sessionDeps.cdr = &p.cdr;
  d.relay.setCDRManager(&p.cdr);
  // The SMSCs' answers cross to the downstream loop, which alone writes to
  // the ESMEs.
  d.relay.setDownstreamAnswers(d.server.answerPost());
  d.upstream.setDownstreamAnswers(d.server.answerPost());
  d.server.setAnswerCounters(p.metrics);
  // Submissions cross to the upstream loop, which alone owns the binds; the
  // pass's orders leave in one post at its end.
  d.sessionDeps.orders.setDestination(d.upstream.submitPort());
  d.server.addPassEnd([] { d.sessionDeps.orders.flush(); });
  d.upstream.setCDRManager(&p.cdr);
  p.cdr.start(d.upstream.loop());  // flush and cleanup are timers on it
  d.upstream.setPDUHandler(&d.relay);
  d.server.setDeliveryGate([] { return d.deliverQueue.totalSize() != 0; });
  auditEnabled.store(p.config.getBaseBool("log.audit", false));
  if (p.config.getBaseBool("default_binding_enabled", false)) {
    logApplication(WARNING, nullptr, "Application", "main",
                   "default_binding_enabled is on: an unknown system_id binds with any password");
  }

  configureApiClient(apiCredentials(), p.config);
  RestApiDeps deps{p.config, p.metrics, d.upstream, apiCredentials(), auditEnabled, &d.boundESMEs};
  if (d.sessionDeps.rateShares != nullptr) deps.cluster = [] { return d.durable.clusterView(); };
  deps.deadWebhooks = [](const std::string& esme, size_t limit) {
    return messaging::WebhookRelay::listDead(d.deliverQueue, esme, limit);
  };
  deps.replayWebhooks = [](const std::string& esme) { return messaging::WebhookRelay::replayDead(d.deliverQueue, esme); };
  HttpServerOptions options = httpServerOptionsFrom(p.config);
  options.tls = p.apiTls;
  // Waits until the server listens or has failed to; SMPP starts only when
  // it does.
  bool served = startHttpServer(deps, options);
  std::unique_ptr<messaging::MessagingServer> messagingServer;
  if (served) served = startMessaging(p, d.server, d.deliverQueue, messagingServer);
  if (messagingServer) {
    messaging::MessagingServer* listener = messagingServer.get();
    d.relay.setReceiptTap([listener](const std::string& esme, const SMPP::Receipt& r) {
      listener->observeReceipt(esme, r.messageId, r.state, r.error, r.doneDate);
    });
  }
  if (served) {
    d.durable.expireOn(d.upstream.loop());
    d.upstream.startUpstream();
    int smppPort = static_cast<int>(baseInt(p.config, "smpp.port", 2775));
    served = d.server.run(smppPort, true);
    // The upstream loop tells the listener of receipts: it stops first.
    d.upstream.stopUpstream();
    if (messagingServer) messagingServer->stop();
  } else {
    logApplication(SEVERE, nullptr, "Application", "main",
                   "Cannot serve the REST API on %s:%d (%s); SMPP not started", options.address.c_str(),
                   options.port, httpServerStartFailure().c_str());
  }
  // Their workers use the metrics and the configuration, which end with the
  // process: they are joined first (an exchange in progress is aborted).
  d.lookup.stop();
  d.eli.stop();
  stopHttpServer();
  // What it holds stays in flight in the queue: the final snapshot keeps it.
  d.deliverQueue.setExpiryOwner(nullptr);
  webhooks.reset();
  d.durable.stop();
  logApplication(INFO, nullptr, "Application", "main", "Stopped %s", kProgramName);
  return served;
}

// `check`: the configuration as start-up would load it, with its messages on
// standard output only. 0 when the daemon would start, 1 when not.
int runCheck(ProcessObjects& p) {
  setApplicationLogFile(false);
  bool fileMissing = false;
  bool ok = validateConfiguration(p, fileMissing);
  if (ok) {
    // Settings that fall back to their defaults are only warned about at
    // start-up; show those warnings too.
    (void)cdrSettingsFrom(p.config);
    printf("Configuration file tandrel.conf is valid\n");
    return 0;
  }
  printf("Configuration file tandrel.conf %s: the daemon would not start\n",
         fileMissing ? "not found" : "is not valid");
  return kExitFailure;
}

}  // namespace

int runProcess(int argc, char** argv) {
  // Lines reach a pipe or file as they are written, not at exit.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printBanner();
  // Words that must not touch any file are decided before the load.
  if (argc > 1) {
    const char* word = argv[1];
    if (std::strcmp(word, "version") == 0) return 0;
    if (std::strcmp(word, "help") == 0 || std::strcmp(word, "--help") == 0) {
      printUsage(stdout);
      return 0;
    }
    // A mistyped option must not start a second daemon.
    if (word[0] == '-') {
      fprintf(stderr, "Unknown option %s\n", word);
      printUsage(stderr);
      return kExitUsage;
    }
    if (std::strcmp(word, "check") == 0) return runCheck(processObjects());
  }

  ProcessObjects& p = processObjects();
  bool fileMissing = false;
  if (!validateConfiguration(p, fileMissing)) {
    int status = 0;
    if (fileMissing) {
      p.config.createDefaultConfiguration();
      logApplication(INFO, nullptr, "Application", "main", "Created configuration");
    } else {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "Configuration file tandrel.conf is not valid; not starting");
      status = kExitFailure;
    }
    shutdownTail(p);
    return status;
  }

  setLogLevel(logLevelFromName(baseString(p.config, "log.level", "INFO").c_str()));
  p.cdr.initialize(cdrSettingsFrom(p.config));
  p.cdr.setMode(SMPPCDRManager::modeFromName(sectionString(p.config, "cdr", "mode", "none")));

  if (argc > 1) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::optional<int> status = runClientCommand(args, p.config)) return *status;
  }

  bool served = runDaemon(p);
  shutdownTail(p);
  return served ? 0 : kExitFailure;
}
