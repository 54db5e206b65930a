/*
 * Table tests of the two decoders: each row gives a body and the fields its record must show, and
 * SCOPED_TRACE names the failing row. The lookup rows run from a complete answer through bad
 * codes, a missing or false status and a bad result to non-JSON. The ELI rows probe each member's
 * type and range.
 */
#include "lookup/service_answer.h"

#include <gtest/gtest.h>

TEST(LookupAnswer, Table) {
  struct Case {
    const char* name;
    const char* body;
    bool syntaxError, carries, malformed, conversionFailed;
    int32_t mcc, mnc;
    // In "codes with blanks and tails", " 310x" gives 310 and "+26" gives 26, since conversion
    // stops at the first non-digit. "code as a number" is malformed rather than a failed
    // conversion, because the codes must be strings.
    const char* failedText;
  } cases[] = {
      {"complete",
       R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": "234"},)"
       R"("operatorDetail": {"mobileNumberCode": "15"}}]})",
       false, true, false, false, 234, 15, ""},
      {"codes with blanks and tails",
       R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": " 310x"},)"
       R"("operatorDetail": {"mobileNumberCode": "+26"}}]})",
       false, true, false, false, 310, 26, ""},
      {"MCC not a number",
       R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": "abc"},)"
       R"("operatorDetail": {"mobileNumberCode": "15"}}]})",
       false, true, false, true, 0, 0, "abc"},
      {"MNC too large",
       R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": "234"},)"
       R"("operatorDetail": {"mobileNumberCode": "99999999999"}}]})",
       false, true, false, true, 0, 0, "99999999999"},
      {"status false", R"({"status": false, "result": []})", false, false, false, false, 0, 0, ""},
      {"status as a string", R"({"status": "true", "result": []})", false, false, false, false, 0,
       0, ""},
      {"no result", R"({"status": true})", false, false, false, false, 0, 0, ""},
      {"result not an array", R"({"status": true, "result": 5})", false, true, true, false, 0, 0,
       ""},
      {"empty result", R"({"status": true, "result": []})", false, true, true, false, 0, 0, ""},
      {"code as a number",
       R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": 234},)"
       R"("operatorDetail": {"mobileNumberCode": "15"}}]})",
       false, true, true, false, 0, 0, ""},
      {"array body", "[1,2]", false, false, false, false, 0, 0, ""},
      {"not JSON", "{\"status\": tru", true, false, false, false, 0, 0, ""},
      {"empty", "", true, false, false, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupAnswer a = parseLookupAnswer(c.body);
    EXPECT_EQ(a.syntaxError, c.syntaxError);
    EXPECT_EQ(a.carriesNetwork, c.carries);
    EXPECT_EQ(a.malformedResult, c.malformed);
    EXPECT_EQ(a.conversionFailed, c.conversionFailed);
    EXPECT_EQ(a.mcc, c.mcc);
    EXPECT_EQ(a.mnc, c.mnc);
    EXPECT_EQ(a.failedText, c.failedText);
  }
  // The stray '}' in this body is its tenth character, so the reported error byte is 10.
  EXPECT_EQ(parseLookupAnswer("{\"a\": 1, }").errorByte, 10u);
}

TEST(ELIAnswer, Table) {
  using A = ELIAnswer::Action;
  struct Case {
    const char* body;
    bool null;
    A action;
    // -1 marks an absent member; this works because every real value is at most 4294967295 and
    // int64_t holds both.
    int64_t cmdStatus, state, error;  // -1: absent
    std::vector<std::string> wrong;
  } cases[] = {
      {R"({"action": "reject"})", false, A::Reject, -1, -1, -1, {}},
      {R"({"action": "reject", "cmdstatus": 4294967295})", false, A::Reject, 4294967295, -1, -1,
       {}},
      {R"({"action": "reject", "cmdstatus": 4294967296})", false, A::Reject, -1, -1, -1,
       {"cmdstatus"}},
      {R"({"action": "reject", "cmdstatus": "88"})", false, A::Reject, -1, -1, -1, {"cmdstatus"}},
      {R"({"action": "reject", "cmdstatus": -1})", false, A::Reject, -1, -1, -1, {"cmdstatus"}},
      {R"({"action": "reject", "cmdstatus": 8.5})", false, A::Reject, -1, -1, -1, {"cmdstatus"}},
      {R"({"action": "reject_dlr", "status": 3, "networkerror": 255})", false, A::RejectDLR, -1, 3,
       255, {}},
      {R"({"action": "reject_dlr", "status": 256, "networkerror": null})", false, A::RejectDLR, -1,
       -1, -1, {"status", "networkerror"}},
      {R"({"action": "accept"})", false, A::Proceed, -1, -1, -1, {}},
      {R"({"action": ["reject"]})", false, A::Proceed, -1, -1, -1, {"action"}},
      {R"({})", false, A::Proceed, -1, -1, -1, {}},
      {R"("reject")", false, A::Proceed, -1, -1, -1, {}},
      {"{", true, A::Proceed, -1, -1, -1, {}},
  };
  // 4294967295 is the largest cmdstatus accepted and 4294967296 the first refused. "status" 256
  // and a null "networkerror" both land in wrongTypes, in the order the decoder reads them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ELIAnswer a = parseELIAnswer(c.body);
    EXPECT_EQ(a.null, c.null);
    EXPECT_EQ(a.action, c.action);
    // Folding the has-flag and the value into one number checks both with a single comparison.
    EXPECT_EQ(a.hasCmdStatus ? int64_t(a.cmdStatus) : -1, c.cmdStatus);
    EXPECT_EQ(a.hasMessageState ? int64_t(a.messageState) : -1, c.state);
    EXPECT_EQ(a.hasNetworkError ? int64_t(a.networkError) : -1, c.error);
    EXPECT_EQ(a.wrongTypes, c.wrong);
  }
  // A bare string parses, so null is false, but notAnObject is set and no member is read.
  EXPECT_TRUE(parseELIAnswer("\"x\"").notAnObject);
}
