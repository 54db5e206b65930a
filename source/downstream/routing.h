// MT routing: which target set one submission goes to.
//
// Two rule lists decide, the ESME's own (copied into its session at bind)
// over the global one, and the global one over the ESME's shared target set.
// Rules are evaluated as the configuration snapshot compiled them
// (CompiledRule), so evaluation touches no JSON, compares no kind names and
// compiles no pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config_snapshot.h"
#include "smpp/pdu_codec.h"

// The "targetset" of the first rule in list order that matches submit, or
// defaultTargetSet when none does. Unusable rules are skipped.
//  - match "destination": type "exact" (whole destination_addr), "country"
//    (prefix), "ndc" (prefix "country" + "value", only with "country"),
//    "regex" (ECMAScript, whole string);
//  - match "source": "exact" and "regex" only.
// Any other match or type never matches. An invalid pattern never matches
// and is logged once.
const std::string& evaluateRoutes(const SMPP::SMView& submit,
                                  const std::string& defaultTargetSet,
                                  const std::vector<CompiledRule>& rules);

// The routing decision: the ESME's shared target set ("default" when the
// ESME is not configured: esme null; see ConfigSnapshot::findESMEForPeer),
// then the global rules, then esmeRules. The answer refers into config or
// esmeRules: valid while the caller holds both.
const std::string& selectTargetSet(const ConfigSnapshot& config, const ConfigSnapshot::Esme* esme,
                                   const std::vector<CompiledRule>& esmeRules,
                                   const SMPP::SMView& submit);

// True when pattern (ECMAScript) matches the whole of text. Each pattern is
// compiled once per process and kept; one that does not compile never
// matches and is logged once.
bool routeRegexMatches(const std::string& pattern, const std::string& text);
