/*
 * Checks evaluateRoutes by building rules from JSON with MTRouteRule::fromJson, compiling them
 * with compileRules and routing a submission with the given addresses, with "DEF" as the fallback.
 * A second test checks that routeRegexMatches gives the same answer on every call for a bad
 * pattern, and that it requires a whole-string match for a good one.
 */
#include "downstream/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds one rule from JSON; "country" is added only when it is given, because "ndc" needs it.
MTRouteRule rule(const char* match, const char* type, const char* value, const char* targetSet,
                 const char* country = nullptr) {
  nlohmann::json criteria = {{"match", match}, {"type", type}, {"value", value}};
  if (country != nullptr) criteria["country"] = country;
  return MTRouteRule::fromJson({{"criteria", criteria}, {"targetset", targetSet}});
}

// Only the two addresses are set; every other field keeps its default.
SMPP::SMView submit(const char* source, const char* destination) {
  SMPP::SMView s;
  s.source_addr = source;
  s.destination_addr = destination;
  return s;
}

TEST(Routing, EvaluateRoutes) {
  // A rule that has criteria but no "targetset", which evaluation is expected to skip.
  const MTRouteRule noTargetSet =
      MTRouteRule::fromJson({{"criteria", {{"match", "destination"}, {"type", "country"},
                                           {"value", "44"}}}});
  // Each case holds its rules, the two addresses and the target set expected; in the "ndc" cases,
  // country 44 with value 77 matches the prefix 4477, so "447712345678" matches and "4420123" does
  // not.
  struct Case {
    const char* name;
    std::vector<MTRouteRule> rules;
    const char* source;
    const char* destination;
    const char* expected;
  } cases[] = {
      {"no rules", {}, "S", "447700900123", "DEF"},
      {"exact", {rule("destination", "exact", "447700900123", "A")}, "S", "447700900123", "A"},
      {"exact differs", {rule("destination", "exact", "447700900123", "A")}, "S", "4477009001234",
       "DEF"},
      {"exact both empty", {rule("destination", "exact", "", "A")}, "S", "", "A"},
      {"country", {rule("destination", "country", "44", "A")}, "S", "447700900124", "A"},
      {"country other", {rule("destination", "country", "44", "A")}, "S", "331234", "DEF"},
      {"ndc", {rule("destination", "ndc", "77", "N", "44")}, "S", "447712345678", "N"},
      {"ndc other", {rule("destination", "ndc", "77", "N", "44")}, "S", "4420123", "DEF"},
      {"ndc without country", {rule("destination", "ndc", "4477", "N")}, "S", "447712345678",
       "DEF"},
      {"regex whole string", {rule("destination", "regex", "44[0-9]+", "R")}, "S", "4477", "R"},
      {"regex partial is no match", {rule("destination", "regex", "77", "R")}, "S", "4477", "DEF"},
      {"source regex", {rule("source", "regex", "^ACME.*", "R")}, "ACMEBANK", "1", "R"},
      {"source regex not whole", {rule("source", "regex", "ACME", "R")}, "ACMEBANK", "1", "DEF"},
      {"source exact", {rule("source", "exact", "ACME", "X")}, "ACME", "1", "X"},
      {"source country never", {rule("source", "country", "AC", "X")}, "ACME", "1", "DEF"},
      {"source ndc never", {rule("source", "ndc", "C", "X", "A")}, "ACME", "1", "DEF"},
      {"unknown match", {rule("both", "exact", "1", "X")}, "1", "1", "DEF"},
      {"unknown type", {rule("destination", "prefix", "1", "X")}, "S", "1", "DEF"},
      {"first match wins",
       {rule("destination", "country", "4", "FIRST"), rule("destination", "country", "44", "SECOND")},
       "S", "447", "FIRST"},
      {"rule without targetset skipped",
       {noTargetSet, rule("destination", "country", "44", "NEXT")}, "S", "447", "NEXT"},
      {"invalid regex never matches",
       {rule("destination", "regex", "([", "BAD"), rule("destination", "country", "4", "OK")}, "S",
       "44", "OK"},
  };
  // def is a named string rather than a temporary, because evaluateRoutes may return a reference
  // to it, and that reference is compared inside the loop.
  const std::string def = "DEF";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluateRoutes(submit(c.source, c.destination), def, compileRules(c.rules)), c.expected);
  }
}

TEST(Routing, InvalidPatternIsStableAcrossCalls) {
  // Three calls with the same pattern that does not compile all give false, even when the text
  // equals the pattern.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(routeRegexMatches("(unclosed", "(unclosed"));
  EXPECT_TRUE(routeRegexMatches("a+b", "aaab"));
  // The trailing 'c' breaks the whole-string match, although "aaab" at the start would match.
  EXPECT_FALSE(routeRegexMatches("a+b", "aaabc"));
}

}  // namespace
