// Feeds arbitrary bytes to the decoders of the lookup and ELI answers, and
// to the JSON-safe text conversion of the ELI request (whose input, texts
// of a submit_sm, comes from an ESME). Decoding must never throw; an answer
// must be self-consistent; converted text must serialise as JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lookup/eli_request.h"
#include "lookup/service_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  LookupAnswer lookup = parseLookupAnswer(input);
  if (lookup.syntaxError && (lookup.carriesNetwork || lookup.errorByte > size + 1)) std::abort();
  if (lookup.conversionFailed && (lookup.mcc != 0 || lookup.mnc != 0)) std::abort();
  if (lookup.malformedResult && !lookup.carriesNetwork) std::abort();

  ELIAnswer eli = parseELIAnswer(input);
  if (eli.syntaxError != eli.null) std::abort();
  if (eli.null && (eli.action != ELIAnswer::Action::Proceed || eli.hasCmdStatus)) std::abort();

  int32_t value = 0;
  parseDecimalInt32(input, value);

  std::string safe = jsonSafeText(input);
  if (safe.size() > 2 * size) std::abort();
  nlohmann::json j = safe;
  std::string dumped = j.dump();  // throws (and fails the run) on invalid UTF-8
  if (nlohmann::json::parse(dumped).get<std::string>() != safe) std::abort();
  return 0;
}
