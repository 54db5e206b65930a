/*
 * Loads "tandrel.conf" into the JSON document and builds the live lookup tables for ESMEs, inbound
 * numbers, global MT rules and target sets from it. performLoad holds configLock throughout. It
 * reads the whole file, empties the tables and the cached snapshot, then runs parseConfig twice:
 * first to validate only, then with apply to fill the tables. Any failure after that point leaves
 * the tables empty. parseConfig hands each record to readTargetSet/processTarget, readMTRule or
 * readESME, which share an invalid flag that they set but never clear, and it uses scratch tables
 * for the duplicate checks. snapshot() gives lock-free readers an immutable copy keyed by
 * configGeneration.
 */
#include "config/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "config/config_json.h"
#include "runtime/log.h"

using nlohmann::json;

namespace {

// A relative name, so it is resolved against the process's working directory at each load.
constexpr const char* kConfigFile = "tandrel.conf";

// Writes by size, so embedded NUL bytes are printed too; unlike the dump printer it does not flush
// stdout.
void printLine(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fputc('\n', stdout);
}

// Reads the whole file into text. False when it cannot be read completely,
// an empty file included.
bool readWholeFile(int fd, std::string& text) {
  // The buffer is sized once from fstat, so a file that grows after this call is read only up to
  // its earlier size.
  struct stat st;
  // A size of zero, as fstat reports for an empty file, is refused here; performLoad then fails
  // with fileMissing still false.
  if (fstat(fd, &st) == -1 || st.st_size <= 0) return false;
  text.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    // read may return fewer bytes than asked, so the loop continues from done until the buffer is
    // full.
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n == -1) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // shrank under us
    done += static_cast<size_t>(n);
  }
  return true;
}

// A top-level list member: absent or null is an empty list. Anything else
// that is not an array is reported, because silently ignoring a mistyped
// "esme" or "targetsets" would start a daemon without them.
const json* listMember(const json& document, const char* name, bool& wrongType) {
  wrongType = false;
  auto it = document.find(name);
  if (it == document.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    wrongType = true;
    return nullptr;
  }
  return &*it;
}

}  // namespace

// The clock is held by reference and must outlive this object; touchGeneration reads it for each
// new generation.
ZorbelConfiguration::ZorbelConfiguration(Clock& clock) : clock_(clock) {}

// Empties only the five live tables; jconfig, the scratch tables and snapshot_ are left alone.
// Callers hold configLock.
void ZorbelConfiguration::clearLiveTables() {
  confESME.clear();
  esmeNumbers.clear();
  numberToESME.clear();
  globalMTRules.clear();
  confSharedTargetSets.clear();
}

// Fast path without the lock: the cached snapshot is returned while its generation still equals
// configGeneration. Two threads that both miss may each build one; the later store wins, and both
// results are consistent.
std::shared_ptr<const ConfigSnapshot> ZorbelConfiguration::snapshot() {
  std::shared_ptr<const ConfigSnapshot> current = snapshot_.load(std::memory_order_acquire);
  // Example: a snapshot cached at generation 5 is returned until touchGeneration moves the
  // generation to 6; the next call then rebuilds it with generation 6.
  if (current && current->generation == configGeneration.load(std::memory_order_acquire)) {
    return current;
  }
  auto fresh = std::make_shared<ConfigSnapshot>();
  {
    // A change holds the lock from its first edit until its generation is
    // moved, so what is read here belongs to the generation read with it.
    std::lock_guard<std::mutex> lock(configLock);
    fresh->generation = configGeneration.load(std::memory_order_acquire);
    for (const auto& [key, esme] : confESME) {
      fresh->esmes.emplace(key, ConfigSnapshot::Esme{esme.sharedTargetSetId, esme.tpsLimit});
    }
    // The global rules are compiled once per snapshot, so readers of the snapshot never touch
    // globalMTRules.
    fresh->globalRules = compileRules(globalMTRules);
    for (const auto& [id, set] : confSharedTargetSets) {
      fresh->submitsEnabled.emplace(id, set.submitsEnabled);
    }
    // Copies the whole number-to-ESME map, so later edits to numberToESME do not reach this
    // snapshot.
    fresh->moNumbers = numberToESME;
  }
  std::shared_ptr<const ConfigSnapshot> published = std::move(fresh);
  // The release store pairs with the acquire load above, so a thread that sees this pointer also
  // sees the fully built snapshot.
  snapshot_.store(published, std::memory_order_release);
  return published;
}

// Secrets are masked before serialising, so the echo on stdout never shows them in clear.
void ZorbelConfiguration::echoDocument() const { printLine(serialiseConfig(maskSecrets(jconfig))); }

bool ZorbelConfiguration::performLoad(bool& fileMissing) {
  std::lock_guard<std::mutex> guard(configLock);
  // Reset first, so that only a failed open reports the file as missing; every other failure
  // leaves it false.
  fileMissing = false;

  int fd = open(kConfigFile, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    logApplication(WARNING, this, componentName_, "performLoad",
                   "Unable to open configuration file %s", kConfigFile);
    fileMissing = true;
    return false;
  }
  std::string text;
  bool complete = readWholeFile(fd, text);
  close(fd);
  // A read failure returns before anything is cleared, so the previous tables and snapshot stay in
  // use.
  if (!complete) return false;

  // A reload describes the whole configuration: nothing of an earlier load
  // may survive in the tables, whatever the outcome.
  clearLiveTables();
  // The generation does not move here, so nulling the cache is what forces the next snapshot() to
  // rebuild from the new tables.
  snapshot_.store(nullptr, std::memory_order_release);
  try {
    // If parsing throws, the assignment never happens and jconfig keeps the previous document.
    jconfig = json::parse(text);
    echoDocument();
    // The validation pass does not touch the live tables, so a document with any error never
    // reaches them.
    if (!parseConfig(false, jconfig)) {
      logApplication(WARNING, this, componentName_, "performLoad", "Configuration file %s invalid",
                     kConfigFile);
      return false;
    }
    // The apply pass parses again and fills the tables as it goes; if it still reports a problem,
    // whatever it filled in is emptied.
    if (!parseConfig(true, jconfig)) {
      clearLiveTables();
      return false;
    }
  } catch (const std::exception& e) {
    logApplication(WARNING, this, componentName_, "performLoad", "Exception %s",
                   jsonErrorText(e).c_str());
    // A type error thrown part-way through the apply pass would otherwise leave partly filled
    // tables.
    clearLiveTables();
    return false;
  }
  // The dumps are printed only after a successful load, and they reflect the tables just built.
  dumpESMEs();
  dumpTargetSets();
  return true;
}

bool ZorbelConfiguration::parseConfig(bool apply, const json& document) {
  scratchESME_.clear();
  scratchTargetSets_.clear();
  // The scratch tables must be empty after every parse, exceptions included.
  struct ScratchReset {
    ZorbelConfiguration* self;
    ~ScratchReset() {
      self->scratchESME_.clear();
      self->scratchTargetSets_.clear();
    }
  } reset{this};

  if (!document.is_object()) {
    logApplication(WARNING, this, componentName_, "parseConfig",
                   "Invalid configuration file - the document is not a JSON object");
    return false;
  }
  bool invalid = false;
  bool wrongType = false;
  // The ESMEs' webhook_url is judged by this document's setting, not the
  // running one's.
  allowPrivateCallbacks_ = false;
  if (const auto base = document.find("base"); base != document.end() && base->is_object()) {
    // The dotted name is one literal member of "base", not a nested path.
    const auto allow = base->find("messaging.allow_private_callbacks");
    allowPrivateCallbacks_ = allow != base->end() && allow->is_boolean() && allow->get<bool>();
  }

  const json* sets = listMember(document, "targetsets", wrongType);
  if (wrongType) {
    logApplication(WARNING, this, componentName_, "parseConfig",
                   "Invalid configuration file - %s is not an array", "targetsets");
    invalid = true;
  }
  if (sets != nullptr) {
    for (const json& element : *sets) {
      SharedTargetSet set;
      // A target set missing a required member ends the whole parse at once, unlike an ESME, which
      // is only skipped.
      if (!readTargetSet(invalid, set, element, true)) return false;
      // The scratch table is filled even in the validation pass, so later sets' targets are
      // checked against the names of earlier ones. A repeated set id replaces the earlier entry.
      scratchTargetSets_[set.id] = set;
      if (apply) confSharedTargetSets[set.id] = std::move(set);
    }
  }

  const json* rules = listMember(document, "routes-mt", wrongType);
  if (rules != nullptr) {
    for (const json& element : *rules) {
      MTRouteRule rule;
      // A malformed rule is dropped and marks the document invalid; with apply, the rules that are
      // valid are appended in document order.
      if (readMTRule(invalid, rule, element, true) && apply)
        globalMTRules.push_back(std::move(rule));
    }
  }

  const json* esmes = listMember(document, "esme", wrongType);
  if (wrongType) {
    logApplication(WARNING, this, componentName_, "parseConfig",
                   "Invalid configuration file - %s is not an array", "esme");
    invalid = true;
  }
  if (esmes != nullptr) {
    for (const json& element : *esmes) {
      ESMEEntry esme;
      // readESME has already logged the problem and set invalid, so the record is simply skipped.
      if (!readESME(invalid, esme, element)) continue;
      // The duplicate is reported on stdout rather than through the log, and the later entry still
      // replaces the earlier one in scratch.
      if (scratchESME_.count(esme.systemId) != 0) {
        printLine("Invalid configuration file - duplicate ESME systemid " + esme.systemId);
        invalid = true;
      }
      scratchESME_[esme.systemId] = esme;
      if (apply) {
        // The warning is given only in the apply pass, so it appears once per load and not twice.
        if (esme.password.empty() && esme.passwordHash.empty()) {
          logApplication(WARNING, this, componentName_, "parseConfig",
                         "ESME %s has neither password nor password_hash: any password binds it",
                         esme.systemId.c_str());
        }
        esmeNumbers[esme.systemId] = esme.inboundNumbers;
        // A number listed by two ESMEs maps to the one read later.
        for (const std::string& number : esme.inboundNumbers) numberToESME[number] = esme.systemId;
        // The key is copied first so that it does not depend on esme once the record has been
        // moved into the map.
        std::string id = esme.systemId;
        confESME[id] = std::move(esme);
      }
    }
  }
  // False when any record was found wrong; with apply the tables may already be partly filled, and
  // performLoad empties them.
  return !invalid;
}

std::vector<std::string> ZorbelConfiguration::boundSystemIds() const {
  std::vector<std::string> ids;
  ids.reserve(confESME.size());
  for (const auto& [key, esme] : confESME) {
    ids.push_back(key);
    size_t close = key.find(']');
    if (!key.empty() && key[0] == '[' && close != std::string::npos) ids.push_back(key.substr(close + 1));
  }
  return ids;
}

bool ZorbelConfiguration::readTargetSet(bool& invalid, SharedTargetSet& set, const json& object,
                                        bool checkDuplicates) {
  // Only presence is checked here; a member of the wrong JSON type makes get<> throw below.
  if (!object.is_object() || !object.contains("id") || !object.contains("name") ||
      !object.contains("submits_enabled") || !object.contains("targets") ||
      !object["targets"].is_array()) {
    logApplication(WARNING, this, componentName_, "parseConfig",
                   "Invalid configuration file - missing id, name, submits_enabled or targets in "
                   "target set");
    invalid = true;
    return false;
  }
  set.id = object["id"].get<std::string>();
  set.name = object["name"].get<std::string>();
  set.submitsEnabled = object["submits_enabled"].get<bool>();
  set.targets.clear();
  for (const json& element : object["targets"]) {
    TargetEntry target;
    // A target that fails its checks is still appended, possibly half filled, but invalid is set
    // and the document is refused.
    processTarget(invalid, target, element, checkDuplicates);
    set.targets.push_back(std::move(target));
  }
  return true;
}

void ZorbelConfiguration::processTarget(bool& invalid, TargetEntry& target, const json& object,
                                        bool checkDuplicates) {
  // With the replace handler, invalid UTF-8 is replaced by U+FFFD instead of making dump throw.
  printLine(maskSecrets(object).dump(-1, ' ', false, json::error_handler_t::replace));

  static const char* const kRequired[] = {"name",     "host",       "bindqty", "systemid",
                                          "password", "systemtype", "weight",  "admindown"};
  for (const char* key : kRequired) {
    // The first missing key ends the check; an element that is not an object is reported as
    // missing "name".
    if (!object.is_object() || !object.contains(key)) {
      logApplication(WARNING, this, componentName_, "processTarget",
                     "Invalid configuration file - missing required field '%s' in target", key);
      invalid = true;
      return;
    }
  }

  target.name = object["name"].get<std::string>();
  target.host = object["host"].get<std::string>();
  // Port defaults to 2775 when absent; the other optional members below also take fixed defaults
  // (tpslimit 32000, tls_verify true, tls off).
  target.port = object.contains("port") ? static_cast<uint32_t>(jsonInteger(object["port"])) : 2775;
  target.bindQty = static_cast<uint32_t>(jsonInteger(object["bindqty"]));
  target.systemId = object["systemid"].get<std::string>();
  target.password = object["password"].get<std::string>();
  target.systemType = object["systemtype"].get<std::string>();
  target.weight = static_cast<uint32_t>(jsonInteger(object["weight"]));
  target.adminDown = object["admindown"].get<bool>();
  target.useTxRx = object.contains("usetxrx") ? object["usetxrx"].get<bool>() : false;
  target.useRxOnly = object.contains("userxonly") ? object["userxonly"].get<bool>() : false;
  target.tpsLimit =
      object.contains("tpslimit") ? static_cast<uint32_t>(jsonInteger(object["tpslimit"])) : 32000;
  target.tls = object.contains("tls") ? object["tls"].get<bool>() : false;
  target.tlsVerify = object.contains("tls_verify") ? object["tls_verify"].get<bool>() : true;
  target.tlsCAFile = object.contains("tls_ca") ? object["tls_ca"].get<std::string>() : "";
  target.tlsServerName =
      object.contains("tls_server_name") ? object["tls_server_name"].get<std::string>() : "";
  if (target.tls && !target.tlsVerify) {
    logApplication(WARNING, this, componentName_, "processTarget",
                   "Target %s: tls_verify is false - the SMSC's certificate is not checked",
                   target.name.c_str());
  }

  // The bind PDU fields are fixed-size C-octet strings; a longer value would
  // be cut or overrun there, so it is refused where it enters.
  size_t limit = 0;
  // When a field is too long, the helper returns its name and writes its limit into limit; a null
  // result means every field fits.
  if (const char* field = targetFieldTooLong(target, &limit)) {
    logApplication(
        WARNING, this, componentName_, "processTarget",
        "Invalid configuration file - target %s: field '%s' is longer than %zu characters",
        target.name.c_str(), field, limit);
    invalid = true;
  }

  if (!checkDuplicates) return;
  // Names are compared with every target of the sets already stored in scratch, which does not
  // include the set now being read.
  for (const auto& [id, set] : scratchTargetSets_) {
    for (const TargetEntry& other : set.targets) {
      if (other.name == target.name) {
        logApplication(WARNING, this, componentName_, "processTarget",
                       "Invalid configuration file - duplicate target %s", target.name.c_str());
        invalid = true;
        return;
      }
    }
  }
}

bool ZorbelConfiguration::readMTRule(bool& invalid, MTRouteRule& rule, const json& object,
                                     bool global) {
  // Only the shape is checked, two levels deep; the meaning of match, type and value is left to
  // MTRouteRule::fromJson.
  if (!object.is_object() || !object.contains("criteria") || !object.contains("targetset")) {
    logApplication(WARNING, this, componentName_, "parseConfig", "%s",
                   global ? "Invalid global routes-mt rule: missing criteria or targetset"
                          : "Invalid routes-mt rule: missing criteria or targetset");
    invalid = true;
    return false;
  }
  const json& criteria = object["criteria"];
  if (!criteria.is_object() || !criteria.contains("match") || !criteria.contains("type") ||
      !criteria.contains("value")) {
    logApplication(WARNING, this, componentName_, "parseConfig", "%s",
                   global ? "Invalid criteria in global routes-mt: missing match/type/value"
                          : "Invalid criteria in routes-mt: missing match/type/value");
    invalid = true;
    return false;
  }
  // rule is written only on success, so a failed read leaves the caller's object as it was.
  rule = MTRouteRule::fromJson(object);
  return true;
}

bool ZorbelConfiguration::readESME(bool& invalid, ESMEEntry& esme, const json& object) {
  if (!object.is_object() || !object.contains("systemid") ||
      !object.contains("sharedtargetsetid")) {
    logApplication(
        WARNING, this, componentName_, "parseConfig",
        "Invalid configuration file - missing systemid or sharedtargetsetid field in ESME");
    invalid = true;
    return false;
  }
  esme.systemId = object["systemid"].get<std::string>();
  esme.sharedTargetSetId = object["sharedtargetsetid"].get<std::string>();
  // Only the low 16 bits are kept: the limit field is 16 bits wide.
  esme.tpsLimit =
      object.contains("tpslimit") ? static_cast<uint16_t>(jsonInteger(object["tpslimit"])) : 65535;

  esme.inboundNumbers.clear();
  auto inbound = object.find("inboundmo");
  auto numbering = object.find("numbering");
  // "inboundmo" takes precedence; "numbering" is used only when inboundmo is absent or not an
  // array.
  if (inbound != object.end() && inbound->is_array()) {
    esme.inboundNumbers = jsonStringElements(*inbound);
  } else if (numbering != object.end() && numbering->is_array()) {
    // Numbers from all usable groups are concatenated in order; groups that are not objects or
    // have no "numbers" array are skipped.
    for (const json& group : *numbering) {
      if (!group.is_object()) continue;
      auto numbers = group.find("numbers");
      if (numbers == group.end() || !numbers->is_array()) continue;
      for (std::string& n : jsonStringElements(*numbers))
        esme.inboundNumbers.push_back(std::move(n));
    }
  }

  esme.password = object.contains("password") ? object["password"].get<std::string>() : "";
  esme.passwordHash =
      object.contains("password_hash") ? object["password_hash"].get<std::string>() : "";
  esme.bindingEnabled =
      object.contains("binding_enabled") ? object["binding_enabled"].get<bool>() : true;
  esme.submitsEnabled =
      object.contains("submits_enabled") ? object["submits_enabled"].get<bool>() : true;
  esme.httpEnabled = object.contains("http_enabled") ? object["http_enabled"].get<bool>() : false;
  esme.webhookUrl = object.contains("webhook_url") ? object["webhook_url"].get<std::string>() : "";
  esme.webhookSecret = object.contains("webhook_secret") ? object["webhook_secret"].get<std::string>() : "";
  const std::string delivery = object.contains("delivery") ? object["delivery"].get<std::string>() : "smpp";
  // Any value other than "webhook" leaves webhook delivery off; an unrecognised value is then
  // reported by webhookProblem.
  esme.deliveryWebhook = delivery == "webhook";
  if (const WebhookProblem problem = webhookProblem(delivery, esme, allowPrivateCallbacks_); !problem.member.empty()) {
    logApplication(WARNING, this, componentName_, "parseConfig", "Invalid configuration file - %s of ESME %s: %s",
                   problem.member.c_str(), esme.systemId.c_str(), problem.reason.c_str());
    // The record is still returned as built, so it is kept, but the parse as a whole fails.
    invalid = true;
  }
  esme.allowedIPs = object.contains("allowedips") ? jsonStringElements(object["allowedips"])
                                                  : std::vector<std::string>{};

  esme.mtRules.clear();
  auto rules = object.find("routes-mt");
  if (rules != object.end() && rules->is_array()) {
    for (const json& element : *rules) {
      MTRouteRule rule;
      // A malformed per-ESME rule is dropped and marks the document invalid; the ESME itself is
      // kept.
      if (readMTRule(invalid, rule, element, false)) esme.mtRules.push_back(std::move(rule));
    }
  }
  // True whenever both required members were present, even if invalid was set along the way.
  return true;
}

ZorbelConfiguration::WebhookProblem ZorbelConfiguration::webhookProblem(std::string_view delivery,
                                                                       const ESMEEntry& esme,
                                                                       bool allowPrivate) const {
  if (delivery != "smpp" && delivery != "webhook") return {"delivery", "must be \"smpp\" or \"webhook\""};
  if (esme.deliveryWebhook && esme.webhookUrl.empty()) return {"delivery", "by webhook needs a webhook_url"};
  if (esme.webhookUrl.empty()) return {};
  if (esme.webhookUrl.rfind("http://", 0) != 0 && esme.webhookUrl.rfind("https://", 0) != 0) {
    return {"webhook_url", "must be an http or https URL"};
  }
  // Without a check installed, only the URL's form is judged.
  if (!webhookUrlCheck) return {};
  const std::string why = webhookUrlCheck(esme.webhookUrl, allowPrivate);
  if (why.empty()) return {};
  return {"webhook_url", "refused: " + why};
}

// Looks only one level deep, so a key such as "smpp.trusted_networks" is a single literal member
// of the section. The pointer is into jconfig and does not outlive a reload.
const json* ZorbelConfiguration::sectionMember(std::string_view section,
                                               std::string_view key) const {
  const json& doc = jconfig;
  auto s = doc.find(section);
  if (s == doc.end() || !s->is_object()) return nullptr;
  auto m = s->find(key);
  if (m == s->end()) return nullptr;
  return &*m;
}

std::string ZorbelConfiguration::getSectionString(std::string_view section, std::string_view key,
                                                  const std::string& def) const {
  const json* v = sectionMember(section, key);
  return v != nullptr ? v->get<std::string>() : def;
}

bool ZorbelConfiguration::getSectionBool(std::string_view section, std::string_view key,
                                         bool def) const {
  const json* v = sectionMember(section, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
}

int64_t ZorbelConfiguration::getSectionInt(std::string_view section, std::string_view key,
                                           int64_t def) const {
  const json* v = sectionMember(section, key);
  // Integer conversion is left to jsonInteger.
  return v != nullptr ? jsonInteger(*v) : def;
}

std::string ZorbelConfiguration::getBaseString(std::string_view key, const std::string& def) const {
  return getSectionString("base", key, def);
}

bool ZorbelConfiguration::getBaseBool(std::string_view key, bool def) const {
  return getSectionBool("base", key, def);
}

int64_t ZorbelConfiguration::getBaseInt(std::string_view key, int64_t def) const {
  return getSectionInt("base", key, def);
}

std::vector<std::string> ZorbelConfiguration::getBaseStringList(
    std::string_view key, const std::vector<std::string>& def) const {
  const json* v = sectionMember("base", key);
  // A member that is present but not an array gives the default, just like an absent one.
  return v != nullptr && v->is_array() ? jsonStringElements(*v) : def;
}

const ESMEEntry* ZorbelConfiguration::findESME(const std::string& systemId) const {
  auto it = confESME.find(systemId);
  // Pointers into the maps stay valid until clearLiveTables runs or that entry is replaced.
  return it == confESME.end() ? nullptr : &it->second;
}

const SharedTargetSet* ZorbelConfiguration::findTargetSet(const std::string& id) const {
  auto it = confSharedTargetSets.find(id);
  return it == confSharedTargetSets.end() ? nullptr : &it->second;
}

const std::string* ZorbelConfiguration::systemIdForNumber(const std::string& number) const {
  auto it = numberToESME.find(number);
  return it == numberToESME.end() ? nullptr : &it->second;
}

const std::vector<std::string>* ZorbelConfiguration::numbersOfESME(
    const std::string& systemId) const {
  auto it = esmeNumbers.find(systemId);
  return it == esmeNumbers.end() ? nullptr : &it->second;
}
