/*
 * Picks a target set for one submission by walking lists of precompiled rules in order, where the
 * first rule that matches wins. Three choices are layered: the ESME's shared set (or "default"),
 * which a match in the global rules overrides, which in turn a match in the ESME's own rules
 * overrides. The regex tests use std::regex_match, so a pattern has to cover the whole address.
 */
#include "downstream/routing.h"

#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "downstream/bind_auth.h"
#include "runtime/log.h"

namespace {

bool wholeMatch(std::string_view text, const std::regex& re) {
  return std::regex_match(text.data(), text.data() + text.size(), re);
}

// Never, and any test not listed, falls through to false.
bool matches(const CompiledRule& rule, const SMPP::SMView& submit) {
  using Test = CompiledRule::Test;
  switch (rule.test) {
    case Test::DestinationExact:
      return submit.destination_addr == rule.value;
    case Test::DestinationPrefix:
      return submit.destination_addr.starts_with(rule.value);
    case Test::DestinationRegex:
      return wholeMatch(submit.destination_addr, *rule.regex);
    case Test::SourceExact:
      return submit.source_addr == rule.value;
    case Test::SourceRegex:
      return wholeMatch(submit.source_addr, *rule.regex);
    case Test::Never:
      break;
  }
  return false;
}

}  // namespace

bool routeRegexMatches(const std::string& pattern, const std::string& text) {
  std::shared_ptr<const std::regex> re = compiledPattern(pattern);
  // A null compiled pattern means the pattern did not compile, and the answer is false.
  return re && std::regex_match(text, *re);
}

const std::string& evaluateRoutes(const SMPP::SMView& submit,
                                  const std::string& defaultTargetSet,
                                  const std::vector<CompiledRule>& rules) {
  for (const CompiledRule& rule : rules) {
    if (matches(rule, submit)) return rule.targetSet;
  }
  return defaultTargetSet;
}

const std::string& selectTargetSet(const ConfigSnapshot& config, const ConfigSnapshot::Esme* esme,
                                   const std::vector<CompiledRule>& esmeRules,
                                   const SMPP::SMView& submit) {
  static const std::string kDefaultSet = "default";
  const std::string& shared = esme != nullptr ? esme->sharedTargetSet : kDefaultSet;
  // The inner call gives the result of the global rules, with shared as its fallback; that result
  // becomes the fallback for the ESME's rules, so a match there beats a global one. The reference
  // returned points into config, esmeRules or the static string.
  return evaluateRoutes(submit, evaluateRoutes(submit, shared, config.globalRules), esmeRules);
}
