#include "config/config_snapshot.h"

#include <mutex>

#include "runtime/log.h"

namespace {

// Compiled patterns by text. An entry without a regex is a pattern that did
// not compile. Entries are never removed: the rules are few and change only
// through the REST API, and a pattern seen again is neither compiled nor
// logged again.
struct RegexCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::regex>> compiled;
};

RegexCache& regexCache() {
  static RegexCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const std::regex> compiledPattern(const std::string& pattern) {
  RegexCache& cache = regexCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.compiled.find(pattern);
  if (it != cache.compiled.end()) return it->second;
  std::shared_ptr<const std::regex> re;
  try {
    re = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    logApplication(WARNING, nullptr, "MTRouting", "evaluateRoutes",
                   "Invalid routes-mt regular expression \"%s\": %s", pattern.c_str(), e.what());
  }
  cache.compiled.emplace(pattern, re);
  return re;
}

CompiledRule compileRule(const MTRouteRule& rule) {
  using Test = CompiledRule::Test;
  CompiledRule out;
  out.targetSet = rule.targetSet;
  if (!rule.usable) return out;
  const bool destination = rule.match == "destination";
  if (!destination && rule.match != "source") return out;
  if (rule.type == "exact") {
    out.test = destination ? Test::DestinationExact : Test::SourceExact;
    out.value = rule.value;
  } else if (rule.type == "regex") {
    out.regex = compiledPattern(rule.value);
    if (out.regex) out.test = destination ? Test::DestinationRegex : Test::SourceRegex;
  } else if (destination && rule.type == "country") {
    out.test = Test::DestinationPrefix;
    out.value = rule.value;
  } else if (destination && rule.type == "ndc" && rule.hasCountry) {
    out.test = Test::DestinationPrefix;
    out.value = rule.country + rule.value;
  }
  return out;
}

std::vector<CompiledRule> compileRules(const std::vector<MTRouteRule>& rules) {
  std::vector<CompiledRule> out;
  out.reserve(rules.size());
  for (const MTRouteRule& rule : rules) out.push_back(compileRule(rule));
  return out;
}
