// What the message path reads of the configuration, as an immutable
// snapshot: taken under configLock once per change, then read by any thread
// without a lock for as long as it holds it. Rules are parsed once here
// (kinds as enums, patterns compiled), so evaluating one compares octets.
//
//   std::shared_ptr<const ConfigSnapshot> snap = config.snapshot();
//   const ConfigSnapshot::Esme* esme = snap->findESMEForPeer(systemId, keyWithIP);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config_records.h"
#include "runtime/name_hash.h"

// One "routes-mt" rule as it is evaluated: the test it makes, the text it
// compares with and the target set it names. A rule that cannot match (not
// usable, an unknown match or type, "ndc" without "country", a pattern that
// does not compile) has the test Never.
struct CompiledRule {
  enum class Test : uint8_t {
    Never,
    DestinationExact,
    DestinationPrefix,  // "country", and "ndc" as country + value
    DestinationRegex,
    SourceExact,
    SourceRegex,
  };
  Test test = Test::Never;
  std::string value;
  std::shared_ptr<const std::regex> regex;
  std::string targetSet;
};

CompiledRule compileRule(const MTRouteRule& rule);
std::vector<CompiledRule> compileRules(const std::vector<MTRouteRule>& rules);

// The compiled ECMAScript pattern of text, made once per process; null for
// one that does not compile (logged once).
std::shared_ptr<const std::regex> compiledPattern(const std::string& pattern);

struct ConfigSnapshot {

  struct Esme {
    std::string sharedTargetSet;
    uint16_t tpsLimit = 65535;
  };

  // The configuration generation the snapshot was taken at.
  uint64_t generation = 0;
  NameMap<Esme> esmes;  // by configuration key: system_id or "[address]system_id"
  std::vector<CompiledRule> globalRules;
  NameMap<bool> submitsEnabled;  // by target set id
  // MO numbers (exact numbers and patterns) to the ESME that takes them, in
  // the order the patterns are tried.
  std::map<std::string, std::string> moNumbers;

  // The ESME record a bind of systemId from an address uses: the plain
  // system_id first, then keyWithIP ("[address]system_id"). Null for none.
  const Esme* findESMEForPeer(std::string_view systemId, std::string_view keyWithIP) const {
    auto it = esmes.find(systemId);
    if (it == esmes.end()) it = esmes.find(keyWithIP);
    return it == esmes.end() ? nullptr : &it->second;
  }
};
