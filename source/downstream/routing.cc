#include "downstream/routing.h"

#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "downstream/bind_auth.h"
#include "runtime/log.h"

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool matches(const CompiledRule& rule, const SMPP::T_SubmitSM& submit) {
  using Test = CompiledRule::Test;
  switch (rule.test) {
    case Test::DestinationExact:
      return submit.destination_addr == rule.value;
    case Test::DestinationPrefix:
      return startsWith(submit.destination_addr, rule.value);
    case Test::DestinationRegex:
      return std::regex_match(submit.destination_addr, *rule.regex);
    case Test::SourceExact:
      return submit.source_addr == rule.value;
    case Test::SourceRegex:
      return std::regex_match(submit.source_addr, *rule.regex);
    case Test::Never:
      break;
  }
  return false;
}

}  // namespace

bool routeRegexMatches(const std::string& pattern, const std::string& text) {
  std::shared_ptr<const std::regex> re = compiledPattern(pattern);
  return re && std::regex_match(text, *re);
}

const std::string& evaluateRoutes(const SMPP::T_SubmitSM& submit,
                                  const std::string& defaultTargetSet,
                                  const std::vector<CompiledRule>& rules) {
  for (const CompiledRule& rule : rules) {
    if (matches(rule, submit)) return rule.targetSet;
  }
  return defaultTargetSet;
}

const std::string& selectTargetSet(const ConfigSnapshot& config, const ConfigSnapshot::Esme* esme,
                                   const std::vector<CompiledRule>& esmeRules,
                                   const SMPP::T_SubmitSM& submit) {
  static const std::string kDefaultSet = "default";
  const std::string& shared = esme != nullptr ? esme->sharedTargetSet : kDefaultSet;
  return evaluateRoutes(submit, evaluateRoutes(submit, shared, config.globalRules), esmeRules);
}
