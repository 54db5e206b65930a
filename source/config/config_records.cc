/*
 * Builds records from the configuration JSON and the JSON back from records, and checks a target's
 * bind fields against their limits. MTRouteRule::fromJson copies the string members out of a rule
 * object and keeps the object itself. esmeToJson writes that stored object back, so each rule goes
 * out exactly as it was read.
 */
#include "config/config_records.h"

using nlohmann::json;

namespace {

// A missing key or a non-string value gives false and leaves out untouched, so the record keeps
// its empty default.
bool copyString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

MTRouteRule MTRouteRule::fromJson(const json& rule) {
  MTRouteRule r;
  r.rule = rule;
  // A non-object rule, or one with no object "criteria", still keeps its JSON in rule, with usable
  // false and every string empty.
  if (!rule.is_object()) return r;
  auto criteria = rule.find("criteria");
  if (criteria == rule.end() || !criteria->is_object()) return r;
  bool ok = copyString(rule, "targetset", r.targetSet);
  // The copy comes before && ok, so every member is still copied after an earlier one fails: a
  // numeric "match" leaves usable false but still fills type and value.
  ok = copyString(*criteria, "match", r.match) && ok;
  ok = copyString(*criteria, "type", r.type) && ok;
  ok = copyString(*criteria, "value", r.value) && ok;
  // Country has no effect on usable; compileRule reads it only for "ndc" rules.
  r.hasCountry = copyString(*criteria, "country", r.country);
  r.usable = ok;
  return r;
}

const char* targetFieldTooLong(const TargetEntry& target, size_t* limit) {
  struct Field {
    const char* name;
    const std::string& value;
    size_t max;
  };
  const Field fields[] = {
      {"systemid", target.systemId, kTargetSystemIdMax},
      {"password", target.password, kTargetPasswordMax},
      {"systemtype", target.systemType, kTargetSystemTypeMax},
  };
  // Fields are checked in this order and the first one too long wins: a 16-octet systemid returns
  // "systemid" with *limit set to 15, even if the password is also too long. limit may be null.
  for (const Field& f : fields) {
    if (f.value.size() > f.max) {
      if (limit != nullptr) *limit = f.max;
      return f.name;
    }
  }
  return nullptr;
}

json esmeToJson(const ESMEEntry& esme) {
  json rules = json::array();
  for (const MTRouteRule& r : esme.mtRules) rules.push_back(r.rule);
  // Rules are written from their stored objects, not from the copied strings. delivery is turned
  // back from the boolean into the string "webhook" or "smpp".
  return json{{"systemid", esme.systemId},
              {"sharedtargetsetid", esme.sharedTargetSetId},
              {"tpslimit", esme.tpsLimit},
              {"inboundmo", esme.inboundNumbers},
              {"password", esme.password},
              {"password_hash", esme.passwordHash},
              {"binding_enabled", esme.bindingEnabled},
              {"submits_enabled", esme.submitsEnabled},
              {"http_enabled", esme.httpEnabled},
              {"webhook_url", esme.webhookUrl},
              {"webhook_secret", esme.webhookSecret},
              {"delivery", esme.deliveryWebhook ? "webhook" : "smpp"},
              {"allowedips", esme.allowedIPs},
              {"routes-mt", std::move(rules)}};
}

json targetToJson(const TargetEntry& t) {
  json out{{"name", t.name},
              {"host", t.host},
              {"port", t.port},
              {"bindqty", t.bindQty},
              {"systemid", t.systemId},
              {"password", t.password},
              {"systemtype", t.systemType},
              {"weight", t.weight},
              {"admindown", t.adminDown},
              {"usetxrx", t.useTxRx},
              {"userxonly", t.useRxOnly},
              {"tpslimit", t.tpsLimit}};
  // Plain targets keep the members they always had.
  if (t.tls) {
    out["tls"] = true;
    out["tls_verify"] = t.tlsVerify;
    // An empty CA file or server name is left out rather than written as an empty string.
    if (!t.tlsCAFile.empty()) out["tls_ca"] = t.tlsCAFile;
    if (!t.tlsServerName.empty()) out["tls_server_name"] = t.tlsServerName;
  }
  return out;
}

json targetSetToJson(const SharedTargetSet& set) {
  json targets = json::array();
  // Each target is written in order by targetToJson, so the set's view follows the same TLS member
  // rules.
  for (const TargetEntry& t : set.targets) targets.push_back(targetToJson(t));
  return json{{"id", set.id},
              {"name", set.name},
              {"submits_enabled", set.submitsEnabled},
              {"targets", std::move(targets)}};
}
