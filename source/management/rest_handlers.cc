/*
 * Implements each management resource operation against two views of the configuration that are
 * kept in step: the live tables (confESME, confSharedTargetSets, numberToESME, esmeNumbers) and
 * the JSON document jconfig, which is what gets written to the file. Every public handler takes
 * configLock first. Reading handlers look things up in the document and mask secrets. Changing
 * handlers open a Change right after the lock, edit the tables and then the document, and normally
 * end with commit, which saves the file and only then keeps the Change. Any earlier return, a
 * thrown JSON type_error or a failed save lets the Change's destructor put back the state captured
 * at entry.
 */
#include "management/rest_handlers.h"

#include <cstdio>
#include <mutex>

#include "config/config_json.h"
#include "runtime/log.h"

using nlohmann::json;

namespace {

// Writes the operation's name to standard output; each changing handler calls it at its start,
// before checking its input.
void announce(const char* operation) { printf("Performing operation: %s\n", operation); }

// True only for an object whose member exists, is a string, and equals value. A number member such
// as {"id":5} never matches "5", and non-objects are skipped instead of throwing.
bool memberEquals(const json& object, const char* key, const std::string& value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The first object of `array` whose member `key` is the string `value`.
json* findIn(json& array, const char* key, const std::string& value) {
  // A member that is not an array counts as having no match.
  if (!array.is_array()) return nullptr;
  for (json& element : array) {
    if (memberEquals(element, key, value)) return &element;
  }
  return nullptr;
}

// Removes the first such object; false when there is none.
bool eraseFrom(json& array, const char* key, const std::string& value) {
  // Only the first matching object is erased; a later duplicate stays in the array.
  if (!array.is_array()) return false;
  for (auto it = array.begin(); it != array.end(); ++it) {
    if (memberEquals(*it, key, value)) {
      array.erase(it);
      return true;
    }
  }
  return false;
}

// Returns the member whatever its JSON type, or null when the document is not an object or lacks
// the member; callers check is_array themselves before iterating.
json* topLevelArray(json& document, const char* member) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(member);
  return it == document.end() ? nullptr : &*it;
}

// The set object with this id in the document's targetsets array, or null when either the array or
// the object is absent.
json* findTargetSetObject(json& document, const std::string& id) {
  json* sets = topLevelArray(document, "targetsets");
  return sets == nullptr ? nullptr : findIn(*sets, "id", id);
}

// setObject comes from findIn, so it is an object; the targets member it returns may still be of
// any type.
json* targetsOf(json& setObject) {
  auto it = setObject.find("targets");
  return it == setObject.end() ? nullptr : &*it;
}

// Appends to a top-level array of the document, creating it when absent.
void appendTo(json& document, const char* member, json value) {
  // operator[] on an object inserts a null member when the key is absent, and the next line turns
  // that null into an empty array.
  json& array = document[member];
  if (array.is_null()) array = json::array();
  array.push_back(std::move(value));
}

// Searches the live table, not the document, and returns the first entry with that name.
TargetEntry* findTarget(SharedTargetSet& set, const std::string& name) {
  for (TargetEntry& target : set.targets) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

// The reason a target with fields beyond their bind limits is refused; empty
// when every field fits.
std::string tooLongMessage(const TargetEntry& target) {
  // targetFieldTooLong names a field beyond its bind limit and fills limit; a 16-character
  // systemid, for example, gives "Field systemid too long (at most 15 characters)".
  size_t limit = 0;
  const char* field = targetFieldTooLong(target, &limit);
  if (field == nullptr) return {};
  return std::string("Field ") + field + " too long (at most " + std::to_string(limit) +
         " characters)";
}

}  // namespace

RestHandlers::RestHandlers(ZorbelConfiguration& config) : config_(config) {}

// The whole state is captured when the guard is built, before the handler edits anything, so a
// restore returns to the state before the request.
RestHandlers::Change::Change(ZorbelConfiguration& config)
    : config_(config), before_(config.captureState()) {}

// Runs on every exit that did not keep the change, including early returns and a type_error from a
// get call. The guard is declared after the handler's lock_guard, so it is destroyed first and the
// restore happens while configLock is still held.
RestHandlers::Change::~Change() {
  if (!kept_) config_.restoreState(std::move(before_));
}

void RestHandlers::commit(Change& change, RestResult& result, std::string message) {
  std::string reason;
  if (!config_.performSave(&reason)) {
    // Undone: a change the file does not hold would be lost at the next
    // restart while the caller believes it made.
    result.ok = false;
    result.saveFailed = true;
    // The reason becomes the reply's reason phrase, for example "Configuration file tandrel.conf
    // not saved: Is a directory" when a directory holds the temporary name.
    result.message = std::move(reason);
    return;
  }
  // Kept only after the file holds the change. The generation moves and the change is announced
  // only once the change is final.
  change.keep();
  config_.touchGeneration();
  config_.announceChange();
  result.ok = true;
  result.message = std::move(message);
}

// Caller holds configLock.
void RestHandlers::reindexNumbers(const std::string& systemId,
                                  const std::vector<std::string>& numbers) {
  // Drops every number now routed to systemId, then routes each given number to it. A number that
  // another ESME held is taken over, since the last assignment wins. Erasing through the iterator
  // that erase returns keeps the loop valid.
  for (auto it = config_.numberToESME.begin(); it != config_.numberToESME.end();) {
    it = it->second == systemId ? config_.numberToESME.erase(it) : std::next(it);
  }
  config_.esmeNumbers[systemId] = numbers;
  for (const std::string& number : numbers) config_.numberToESME[number] = systemId;
}

// Caller holds configLock. Why the ESME's webhook members (as body sets
// them, entry holding the result) cannot be taken; empty when they can.
std::string RestHandlers::webhookProblem(const json& body, const ESMEEntry& entry) {
  // Delivery comes from the body when the body has the member, and a non-string value there
  // becomes the empty string. Otherwise it comes from the entry's current mode; "pigeon", for
  // example, is answered with "delivery must be "smpp" or "webhook"".
  std::string delivery = entry.deliveryWebhook ? "webhook" : "smpp";
  if (body.is_object() && body.contains("delivery")) {
    const json& d = body["delivery"];
    delivery = d.is_string() ? d.get<std::string>() : std::string();
  }
  const ZorbelConfiguration::WebhookProblem problem = config_.webhookProblem(
      delivery, entry, config_.getBaseBool("messaging.allow_private_callbacks", false));
  // An empty member means no problem; otherwise the message starts with the member name, as in
  // "webhook_url must be an http or https URL".
  return problem.member.empty() ? std::string() : problem.member + " " + problem.reason;
}

// ---- ESMEs ----

RestResult RestHandlers::esmeList() {
  std::lock_guard<std::mutex> lock(config_.configLock);
  RestResult result;
  json* esmes = topLevelArray(config_.jconfig, "esme");
  // Without an esme array the reply body stays null, whereas targetSetList answers an empty array
  // in the same case.
  if (esmes == nullptr || !esmes->is_array()) return result;  // body stays null
  result.body = json::array();
  for (const json& esme : *esmes) {
    // Entries without systemid are skipped; ids are copied as stored, whatever their JSON type.
    if (esme.is_object() && esme.contains("systemid")) result.body.push_back(esme["systemid"]);
  }
  return result;
}

RestResult RestHandlers::esmeView(const std::string& systemId) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  RestResult result;
  // Existence is decided by the live table. If the document object is missing anyway, the reply is
  // 200 with a null body.
  if (config_.confESME.count(systemId) == 0) {
    result.ok = false;
    result.message = "ESME not found " + systemId;
    return result;
  }
  json* esmes = topLevelArray(config_.jconfig, "esme");
  json* object = esmes == nullptr ? nullptr : findIn(*esmes, "systemid", systemId);
  if (object != nullptr) result.body = maskSecrets(*object);
  return result;
}

RestResult RestHandlers::esmeAdd(const json& body) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Add ESME");
  logApplication(INFO, &config_, componentName_, "esmeAdd", "IN");
  // A body with touch saves the unchanged configuration and returns before any field check. ok
  // stays false, so a successful touch answers 400 with reason "ESME touch" and a failed save
  // answers 500. The Change is never kept, but nothing in the tables was edited at that point.
  if (body.is_object() && body.contains("touch")) {
    announce("Touch ESME");
    config_.touchGeneration();
    std::string reason;
    result.ok = false;
    if (config_.performSave(&reason)) {
      result.message = "ESME touch";
    } else {
      result.saveFailed = true;
      result.message = std::move(reason);
    }
    return result;
  }
  if (!body.is_object() || !body.contains("systemid")) {
    result.ok = false;
    result.message = "Missing field: systemid";
    return result;
  }
  if (!body.contains("targetset")) {
    result.ok = false;
    result.message = "Missing field: targetset";
    return result;
  }
  ESMEEntry entry;
  // get<std::string> throws type_error for a non-string systemid; the exception leaves through the
  // Change and the lock guard.
  entry.systemId = body["systemid"].get<std::string>();
  if (config_.confESME.count(entry.systemId) != 0) {
    result.ok = false;
    result.message = "ESME already exists";
    return result;
  }
  entry.sharedTargetSetId = body["targetset"].get<std::string>();
  // The cast keeps the low 16 bits: a tpslimit of 70000 becomes 70000 − 65536 = 4464 in the table,
  // while the document keeps 70000.
  if (body.contains("tpslimit")) entry.tpsLimit = static_cast<uint16_t>(jsonInteger(body["tpslimit"]));
  if (body.contains("binding_enabled")) entry.bindingEnabled = body["binding_enabled"].get<bool>();
  if (body.contains("submits_enabled")) entry.submitsEnabled = body["submits_enabled"].get<bool>();
  if (body.contains("http_enabled")) entry.httpEnabled = body["http_enabled"].get<bool>();
  if (body.contains("webhook_url")) entry.webhookUrl = body["webhook_url"].get<std::string>();
  if (body.contains("webhook_secret")) entry.webhookSecret = body["webhook_secret"].get<std::string>();
  if (body.contains("delivery")) entry.deliveryWebhook = body["delivery"].get<std::string>() == "webhook";
  // At this point the entry holds the body's webhook members, so the check sees the result of the
  // request rather than stored values.
  if (std::string why = webhookProblem(body, entry); !why.empty()) {
    result.ok = false;
    result.message = std::move(why);
    return result;
  }
  if (body.contains("password")) entry.password = body["password"].get<std::string>();
  if (body.contains("password_hash")) entry.passwordHash = body["password_hash"].get<std::string>();
  // Only string elements reach the table: for ["123",5] only "123" is routed.
  if (body.contains("inboundmo")) entry.inboundNumbers = jsonStringElements(body["inboundmo"]);
  if (body.contains("allowedips")) entry.allowedIPs = jsonStringElements(body["allowedips"]);

  // The document object copies members as sent, not the parsed values. inboundmo and allowedips
  // are copied only when they are arrays.
  json object = json::object();
  object["systemid"] = body["systemid"];
  object["sharedtargetsetid"] = body["targetset"];
  for (const char* key : {"inboundmo", "tpslimit", "submits_enabled", "binding_enabled", "password",
                          "password_hash", "allowedips", "http_enabled", "webhook_url", "webhook_secret",
                          "delivery"}) {
    if (!body.contains(key)) continue;
    bool arrayOnly = std::string_view(key) == "inboundmo" || std::string_view(key) == "allowedips";
    if (arrayOnly && !body[key].is_array()) continue;
    object[key] = body[key];
  }

  std::string systemId = entry.systemId;
  std::vector<std::string> numbers = entry.inboundNumbers;
  // The tables are updated before the document is appended; if commit fails, the Change undoes
  // both together.
  config_.confESME[systemId] = std::move(entry);
  config_.esmeNumbers[systemId] = numbers;
  // Numbers are added without checking for another owner, so a number already routed to another
  // ESME now routes here.
  for (const std::string& number : numbers) config_.numberToESME[number] = systemId;
  appendTo(config_.jconfig, "esme", std::move(object));
  commit(change, result, "ESME added " + systemId);
  logApplication(INFO, &config_, componentName_, "esmeAdd", "OUT");
  return result;
}

RestResult RestHandlers::esmeModify(const std::string& systemId, const json& body) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Modify ESME");
  auto found = config_.confESME.find(systemId);
  if (found == config_.confESME.end()) {
    result.ok = false;
    result.message = "ESME not found";
    return result;
  }
  // Members of an unexpected type are not applied to the table (they still
  // reach the document below, as sent).
  ESMEEntry& entry = found->second;
  // Pointer to the body's member, or null when the body is not an object or lacks it. A missing
  // member therefore leaves the field as it is.
  auto member = [&](const char* key) -> const json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  if (const json* v = member("targetset"); v && v->is_string()) entry.sharedTargetSetId = *v;
  // A boolean is also accepted and converted by jsonInteger; the same 16-bit cast as in esmeAdd
  // applies.
  if (const json* v = member("tpslimit"); v && (v->is_number() || v->is_boolean()))
    entry.tpsLimit = static_cast<uint16_t>(jsonInteger(*v));
  if (const json* v = member("submits_enabled"); v && v->is_boolean()) entry.submitsEnabled = *v;
  if (const json* v = member("binding_enabled"); v && v->is_boolean()) entry.bindingEnabled = *v;
  if (const json* v = member("http_enabled"); v && v->is_boolean()) entry.httpEnabled = *v;
  if (const json* v = member("webhook_url"); v && v->is_string()) entry.webhookUrl = *v;
  if (const json* v = member("webhook_secret"); v && v->is_string()) entry.webhookSecret = *v;
  if (const json* v = member("delivery"); v && v->is_string()) entry.deliveryWebhook = *v == "webhook";
  // A refusal returns before commit: the Change puts everything back.
  if (std::string why = webhookProblem(body, entry); !why.empty()) {
    result.ok = false;
    result.message = std::move(why);
    return result;
  }
  if (const json* v = member("password"); v && v->is_string()) entry.password = *v;
  if (const json* v = member("password_hash"); v && v->is_string()) entry.passwordHash = *v;
  if (const json* v = member("inboundmo"); v && v->is_array()) entry.inboundNumbers = jsonStringElements(*v);
  if (const json* v = member("allowedips"); v && v->is_array()) entry.allowedIPs = jsonStringElements(*v);
  // Runs even when inboundmo is absent, rewriting the index from the entry's list, so every listed
  // number routes here again even if another ESME had been given it.
  reindexNumbers(systemId, entry.inboundNumbers);

  json* esmes = topLevelArray(config_.jconfig, "esme");
  json* object = esmes == nullptr ? nullptr : findIn(*esmes, "systemid", systemId);
  if (object != nullptr) {
    // The request's targetset is stored under the document's name, sharedtargetsetid; every other
    // member keeps its own name.
    if (const json* v = member("targetset")) (*object)["sharedtargetsetid"] = *v;
    for (const char* key : {"tpslimit", "inboundmo", "submits_enabled", "binding_enabled", "password",
                            "password_hash", "allowedips", "http_enabled", "webhook_url",
                            "webhook_secret", "delivery"}) {
      if (const json* v = member(key)) (*object)[key] = *v;
    }
  }
  commit(change, result, "ESME modified " + systemId);
  return result;
}

RestResult RestHandlers::esmeRemove(const std::string& systemId) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Remove ESME");
  if (config_.confESME.count(systemId) == 0) {
    result.ok = false;
    result.message = "ESME not found " + systemId;
    return result;
  }
  config_.confESME.erase(systemId);
  // Only numbers that still route to this ESME: a number listed by several
  // ESMEs belongs to the last of them and must stay with it.
  for (auto it = config_.numberToESME.begin(); it != config_.numberToESME.end();) {
    it = it->second == systemId ? config_.numberToESME.erase(it) : std::next(it);
  }
  config_.esmeNumbers.erase(systemId);
  if (json* esmes = topLevelArray(config_.jconfig, "esme")) eraseFrom(*esmes, "systemid", systemId);
  commit(change, result, "ESME removed " + systemId);
  return result;
}

// ---- Target sets ----

RestResult RestHandlers::targetSetList() {
  std::lock_guard<std::mutex> lock(config_.configLock);
  RestResult result;
  // Unlike esmeList, the body is an empty array when there is no targetsets array.
  result.body = json::array();
  json* sets = topLevelArray(config_.jconfig, "targetsets");
  if (sets == nullptr || !sets->is_array()) return result;
  for (const json& set : *sets) {
    if (set.is_object() && set.contains("id")) result.body.push_back(set["id"]);
  }
  return result;
}

RestResult RestHandlers::targetSetView(const std::string& id) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  RestResult result;
  json* object = findTargetSetObject(config_.jconfig, id);
  if (object == nullptr) {
    result.ok = false;
    result.message = "Target set not found " + id;
    return result;
  }
  // Works on a copy: the targets are replaced by their names only, as in "target-names":["t1"],
  // and the stored object keeps its targets.
  json view = *object;
  json names = json::array();
  if (json* targets = targetsOf(*object); targets != nullptr && targets->is_array()) {
    for (const json& target : *targets) {
      if (target.is_object() && target.contains("name")) names.push_back(target["name"]);
    }
  }
  view.erase("targets");
  view["target-names"] = std::move(names);
  result.body = maskSecrets(view);
  result.message = "Target set found " + id;
  return result;
}

RestResult RestHandlers::targetSetAdd(const json& body) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Add Target Set");
  result.ok = false;
  if (!body.is_object() || !body.contains("id")) {
    result.message = "Missing field: id";
    return result;
  }
  SharedTargetSet set;
  set.id = body["id"].get<std::string>();
  if (config_.confSharedTargetSets.count(set.id) != 0) {
    result.message = "Target set already exists";
    return result;
  }
  if (!body.contains("name")) {
    result.message = "Missing field: name";
    return result;
  }
  if (!body.contains("submits_enabled")) {
    result.message = "Missing field: submits_enabled";
    return result;
  }
  set.name = body["name"].get<std::string>();
  set.submitsEnabled = body["submits_enabled"].get<bool>();
  // Targets come one by one through targetAdd, so that each is checked.
  json object = body;
  object["targets"] = json::array();
  std::string id = set.id;
  config_.confSharedTargetSets[id] = std::move(set);
  appendTo(config_.jconfig, "targetsets", std::move(object));
  commit(change, result, "Target set added " + id);
  return result;
}

RestResult RestHandlers::targetSetModify(const std::string& id, const json& body) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Modify Target Set");
  result.ok = false;
  auto found = config_.confSharedTargetSets.find(id);
  if (found == config_.confSharedTargetSets.end()) {
    result.message = "Target set does not exist " + id;
    return result;
  }
  if (!body.is_object() || !body.contains("name")) {
    result.message = "Missing field: name";
    return result;
  }
  if (!body.contains("submits_enabled")) {
    result.message = "Missing field: submits_enabled";
    return result;
  }
  // Both values are read before either is assigned, so a type_error on submits_enabled throws
  // before the table is touched.
  std::string name = body["name"].get<std::string>();
  bool submitsEnabled = body["submits_enabled"].get<bool>();
  found->second.name = std::move(name);
  found->second.submitsEnabled = submitsEnabled;

  // The table was already changed; returning here relies on the Change to put the name and switch
  // back.
  json* object = findTargetSetObject(config_.jconfig, id);
  if (object == nullptr) {
    result.message = "Modify failed";
    return result;
  }
  // Shallow merge: each body member replaces the stored one, so {"extra":1} is added, and a
  // targets member in the body would replace the whole list.
  for (auto it = body.begin(); it != body.end(); ++it) (*object)[it.key()] = it.value();
  commit(change, result, "Target set modified " + id);
  return result;
}

RestResult RestHandlers::targetSetRemove(const std::string& id) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Remove Target Set");
  // ESMEs that name this set keep pointing at it; only the set and its document object go.
  if (config_.confSharedTargetSets.erase(id) == 0) {
    result.ok = false;
    result.message = "Target set does not exist " + id;
    return result;
  }
  if (json* sets = topLevelArray(config_.jconfig, "targetsets")) eraseFrom(*sets, "id", id);
  commit(change, result, "Target set removed " + id);
  return result;
}

// ---- Targets ----

RestResult RestHandlers::targetList(const std::string& setId) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  RestResult result;
  json* object = findTargetSetObject(config_.jconfig, setId);
  json* targets = object == nullptr ? nullptr : targetsOf(*object);
  // A set whose targets member is missing or is not an array answers the same as an unknown set.
  if (targets == nullptr || !targets->is_array()) {
    result.ok = false;
    result.message = "Target set not found or has no targets " + setId;
    return result;
  }
  result.body = json::array();
  for (const json& target : *targets) {
    if (target.is_object() && target.contains("name")) result.body.push_back(target["name"]);
  }
  result.message = "Target names listed " + setId;
  return result;
}

RestResult RestHandlers::targetView(const std::string& setId, const std::string& name) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  RestResult result;
  json* object = findTargetSetObject(config_.jconfig, setId);
  json* targets = object == nullptr ? nullptr : targetsOf(*object);
  json* target = targets == nullptr ? nullptr : findIn(*targets, "name", name);
  if (target == nullptr) {
    result.ok = false;
    result.message = "Target not found " + name + " (target set " + setId + ")";
    return result;
  }
  result.body = maskSecrets(*target);
  result.message = "Target found " + name + " (target set " + setId + ")";
  return result;
}

RestResult RestHandlers::targetAdd(const std::string& setId, const json& body) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Add Target");
  result.ok = false;
  json object = body;
  if (object.is_null()) object = json::object();
  // Defaults are written into the copy before parsing, so the saved object holds them too:
  // kTarget9 is stored with bindqty 1, systemtype "", weight 1 and admindown false.
  if (!object.contains("bindqty")) object["bindqty"] = 1;
  if (!object.contains("systemtype")) object["systemtype"] = "";
  if (!object.contains("weight")) object["weight"] = 1;
  if (!object.contains("admindown")) object["admindown"] = false;

  bool invalid = false;
  TargetEntry target;
  config_.processTarget(invalid, target, object, false);
  if (invalid) {
    // A missing member has been logged by processTarget; a value too long for
    // its bind field is named in the answer.
    std::string tooLong = tooLongMessage(target);
    // Without a length problem the message stays "OK", so a target lacking name answers 400 with
    // reason OK.
    if (!tooLong.empty()) result.message = tooLong;
    return result;
  }
  // The set is checked only after the target parses, so an unknown set is reported only for a
  // valid body.
  auto found = config_.confSharedTargetSets.find(setId);
  if (found == config_.confSharedTargetSets.end()) {
    result.message = "Target set not found " + setId;
    return result;
  }
  // Names need only be unique within this set; t1 can also be added to set B.
  if (findTarget(found->second, target.name) != nullptr) {
    result.message = "Target ID already exists " + setId;
    return result;
  }
  found->second.targets.push_back(std::move(target));
  // The table gets the parsed entry and the document gets the body with its defaults. If the set
  // has no document object, only the table changes.
  if (json* setObject = findTargetSetObject(config_.jconfig, setId)) {
    json& targets = (*setObject)["targets"];
    printf("%s\n", maskSecrets(targets).dump().c_str());
    if (targets.is_null()) targets = json::array();
    targets.push_back(std::move(object));
  }
  commit(change, result, "Target added " + setId);
  return result;
}

RestResult RestHandlers::targetModify(const std::string& setId, const std::string& name,
                                      const json& body) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Modify Target");
  result.ok = false;
  auto found = config_.confSharedTargetSets.find(setId);
  // An unknown set and an unknown name give the same answer.
  TargetEntry* live = found == config_.confSharedTargetSets.end() ? nullptr : findTarget(found->second, name);
  if (live == nullptr) {
    result.message = "Target not found " + name;
    return result;
  }
  json* setObject = findTargetSetObject(config_.jconfig, setId);
  json* targets = setObject == nullptr ? nullptr : targetsOf(*setObject);
  json* stored = targets == nullptr ? nullptr : findIn(*targets, "name", name);
  // Without a document object the live entry is the base, so that a partial
  // body still yields a complete target.
  json merged = stored != nullptr ? *stored : targetToJson(*live);
  // Checked only after the lookups, so an unknown target is reported ahead of a non-object body.
  if (!body.is_object()) {
    result.message = "Failed to parse target data";
    return result;
  }
  // Body members replace those of the base one by one: {"port":2776,"weight":3} keeps the stored
  // password and host.
  for (auto it = body.begin(); it != body.end(); ++it) merged[it.key()] = it.value();

  bool invalid = false;
  TargetEntry target;
  // The whole merged object is parsed again, so each member is validated together with the rest; a
  // password of "ninechars", for example, is over its 8-character limit.
  config_.processTarget(invalid, target, merged, false);
  if (invalid) {
    std::string tooLong = tooLongMessage(target);
    result.message = tooLong.empty() ? "Failed to parse target data" : tooLong;
    return result;
  }
  *live = std::move(target);
  // The merged object replaces the stored one; when there was none, it is appended to the set's
  // list, which is made an array first if it is not one.
  if (stored != nullptr) {
    *stored = std::move(merged);
  } else if (setObject != nullptr) {
    json& list = (*setObject)["targets"];
    if (!list.is_array()) list = json::array();
    list.push_back(std::move(merged));
  }
  commit(change, result, "Target modified " + name);
  return result;
}

RestResult RestHandlers::targetRemove(const std::string& setId, const std::string& name) {
  std::lock_guard<std::mutex> lock(config_.configLock);
  Change change(config_);
  RestResult result;
  announce("Remove Target");
  result.ok = false;
  auto found = config_.confSharedTargetSets.find(setId);
  if (found == config_.confSharedTargetSets.end()) {
    result.message = "Target set not found " + setId;
    return result;
  }
  // The table entry is erased first; the document is searched afterwards.
  std::vector<TargetEntry>& list = found->second.targets;
  auto it = list.begin();
  while (it != list.end() && it->name != name) ++it;
  if (it == list.end()) {
    result.message = "Target not found " + name;
    return result;
  }
  list.erase(it);
  json* setObject = findTargetSetObject(config_.jconfig, setId);
  json* targets = setObject == nullptr ? nullptr : targetsOf(*setObject);
  if (targets == nullptr || !eraseFrom(*targets, "name", name)) {
    // The document never had it: nothing to save, and the tables now agree
    // with the document.
    change.keep();
    result.ok = true;
    result.message = "Target removed from confSharedTargetSets but not found in jconfig";
    return result;
  }
  commit(change, result, "Target removed successfully " + name);
  return result;
}
