// Plain records built from the configuration document. Components read these
// instead of the JSON, so every default is applied in one place (the readers
// of ZorbelConfiguration).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// One "routes-mt" rule. The object is kept exactly as written, because the
// document is saved back verbatim; the string members are also copied out so
// that the router does not have to touch JSON on every submission.
struct MTRouteRule {
  nlohmann::json rule;
  // True when "criteria" holds string "match", "type", "value" and the rule a
  // string "targetset"; a rule that passed the load's shape check may still
  // hold other types there and then never matches.
  bool usable = false;
  std::string match;  // "destination" or "source"
  std::string type;   // "exact", "country", "ndc" or "regex"
  std::string value;
  bool hasCountry = false;  // "criteria"."country" present as a string
  std::string country;
  std::string targetSet;

  // Copies the string members out of a rule object that has the shape the
  // loader checks; never throws.
  static MTRouteRule fromJson(const nlohmann::json& rule);
};

struct ESMEEntry {
  std::string systemId;
  std::string sharedTargetSetId;
  uint16_t tpsLimit = 65535;
  std::vector<std::string> inboundNumbers;
  std::string password;      // empty: no plain password
  std::string passwordHash;  // empty: no bcrypt hash
  bool bindingEnabled = true;
  bool submitsEnabled = true;
  // May send over HTTP (the messaging listener) with its system_id and
  // password.
  bool httpEnabled = false;
  // Where its receipts and MO go as signed HTTP calls ("webhook_url",
  // "webhook_secret"); with "delivery": "webhook" every receipt and MO goes
  // there instead of to its SMPP receivers.
  std::string webhookUrl;
  std::string webhookSecret;
  bool deliveryWebhook = false;
  std::vector<std::string> allowedIPs;
  std::vector<MTRouteRule> mtRules;
};

// One upstream SMSC connection definition.
struct TargetEntry {
  std::string name;
  std::string host;
  uint32_t port = 2775;
  uint32_t bindQty = 0;
  std::string systemId;
  std::string password;
  std::string systemType;
  uint32_t weight = 0;
  bool adminDown = false;
  bool useTxRx = false;
  bool useRxOnly = false;
  uint32_t tpsLimit = 32000;
  // SMPP over TLS ("tls", "tls_verify", "tls_ca", "tls_server_name").
  bool tls = false;
  bool tlsVerify = true;       // the certificate must chain to a trusted CA and name the host
  std::string tlsCAFile;       // empty: the system's trust store
  std::string tlsServerName;   // empty: the host
};

struct SharedTargetSet {
  std::string id;
  std::string name;
  bool submitsEnabled = false;
  std::vector<TargetEntry> targets;
};

// Longest values the bind_transmitter/receiver/transceiver fields can carry
// (C-octet strings of 16, 9 and 13 bytes with their terminator).
constexpr size_t kTargetSystemIdMax = 15;
constexpr size_t kTargetPasswordMax = 8;
constexpr size_t kTargetSystemTypeMax = 12;

// Returns the document member name of the first target field that is longer
// than its bind field allows, with that field's maximum in *limit, or nullptr
// when every field fits. Used at load and by the REST handlers.
const char* targetFieldTooLong(const TargetEntry& target, size_t* limit);

// Document views of the records, member names as in the configuration file.
// They hold secrets in clear; pass them through maskSecrets before showing.
nlohmann::json esmeToJson(const ESMEEntry& esme);
nlohmann::json targetToJson(const TargetEntry& target);
nlohmann::json targetSetToJson(const SharedTargetSet& set);
