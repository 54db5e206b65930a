#include "downstream/routing.h"

#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "downstream/bind_auth.h"
#include "runtime/log.h"

namespace {

const char* const kComponent = "MTRouting";

// Compiled patterns by text. An entry without a regex is a pattern that did
// not compile. Entries are never removed: the rules are few and change only
// through the REST API.
struct RegexCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::regex>> compiled;
};

RegexCache& regexCache() {
  static RegexCache cache;
  return cache;
}

std::shared_ptr<const std::regex> compiledPattern(const std::string& pattern) {
  RegexCache& cache = regexCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.compiled.find(pattern);
  if (it != cache.compiled.end()) return it->second;
  std::shared_ptr<const std::regex> re;
  try {
    re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    logApplication(WARNING, nullptr, kComponent, "evaluateRoutes",
                   "Invalid routes-mt regular expression \"%s\": %s", pattern.c_str(), e.what());
  }
  cache.compiled.emplace(pattern, re);
  return re;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

bool destinationMatches(const MTRouteRule& rule, const std::string& destination) {
  if (rule.type == "exact") return destination == rule.value;
  if (rule.type == "country") return startsWith(destination, rule.value);
  if (rule.type == "ndc") {
    if (!rule.hasCountry) return false;
    return destination.size() >= rule.country.size() + rule.value.size() &&
           startsWith(destination, rule.country) &&
           destination.compare(rule.country.size(), rule.value.size(), rule.value) == 0;
  }
  if (rule.type == "regex") return routeRegexMatches(rule.value, destination);
  return false;
}

bool sourceMatches(const MTRouteRule& rule, const std::string& source) {
  if (rule.type == "exact") return source == rule.value;
  if (rule.type == "regex") return routeRegexMatches(rule.value, source);
  return false;
}

}  // namespace

bool routeRegexMatches(const std::string& pattern, const std::string& text) {
  std::shared_ptr<const std::regex> re = compiledPattern(pattern);
  return re && std::regex_match(text, *re);
}

const std::string& evaluateRoutes(const SMPP::T_SubmitSM& submit,
                                  const std::string& defaultTargetSet,
                                  const std::vector<MTRouteRule>& rules) {
  for (const MTRouteRule& rule : rules) {
    if (!rule.usable) continue;
    bool matched = false;
    if (rule.match == "destination") {
      matched = destinationMatches(rule, submit.destination_addr);
    } else if (rule.match == "source") {
      matched = sourceMatches(rule, submit.source_addr);
    }
    if (matched) return rule.targetSet;
  }
  return defaultTargetSet;
}

std::string selectTargetSet(ZorbelConfiguration& config, const std::string& peerIP,
                            const std::string& systemId,
                            const std::vector<MTRouteRule>& esmeRules,
                            const SMPP::T_SubmitSM& submit) {
  static const std::string kDefaultSet = "default";
  std::string global;
  {
    std::lock_guard<std::mutex> lock(config.configLock);
    const ESMEEntry* esme = findESMEForPeer(config, peerIP, systemId);
    const std::string& shared = esme != nullptr ? esme->sharedTargetSetId : kDefaultSet;
    global = evaluateRoutes(submit, shared, config.globalRules());
  }
  return evaluateRoutes(submit, global, esmeRules);
}
