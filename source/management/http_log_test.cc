/*
 * Feeds bodyForLog and escapeForLog a table of inputs and compares the exact strings a log line
 * would get. The cases cover masking, escaping and the size-only fallback.
 */
#include "management/http_log.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpLog, BodiesShowNoSecretAndNoLineBreak) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string shown;
  };
  // The JSON cases expect keys in sorted order, matching how the default nlohmann object
  // re-serialises. A content type with a charset parameter is shown only by size even when its
  // body is valid JSON.
  const Case cases[] = {
      {"form secrets", "application/x-www-form-urlencoded",
       "grant_type=refresh_token&client_secret=s1&refresh_token=t2&password=p3&client_id=cid",
       "grant_type=refresh_token&client_secret=********&refresh_token=********&password=********&"
       "client_id=cid"},
      {"encoded secret key", "application/x-www-form-urlencoded", "client%5Fsecret=s1",
       "client%5Fsecret=********"},
      {"form line break", "application/x-www-form-urlencoded", "a=1\r\nFORGED\x01",
       "a=1\\r\\nFORGED\\x01"},
      {"json secrets at any depth", "application/json",
       R"({"systemid":"e","password":"p","x":[{"password_hash":"h"}],"auth.builtin_token":"b"})",
       R"({"auth.builtin_token":"********","password":"********","systemid":"e","x":[{"password_hash":"********"}]})"},
      {"json line break stays escaped", "application/json", "{\"a\":\"x\\ny\"}", R"({"a":"x\ny"})"},
      {"json that does not parse", "application/json", "{\"password\": \"p", "(15 bytes, not JSON)"},
      {"other type", "application/json; charset=utf-8", "{\"password\": \"p\"}", "(17 bytes)"},
      {"no type", "", "secret", "(6 bytes)"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure message, so a failing row can be identified
    // inside the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::bodyForLog(c.contentType, c.body), c.shown);
  }
}

TEST(HttpLog, EscapesControlCharacters) {
  // The literal is split after "\x7f" so that the 'e' is not read as another hex digit of the
  // escape.
  EXPECT_EQ(http::escapeForLog("a\rb\nc\td\x7f" "e"), "a\\rb\\nc\\td\\x7fe");
  EXPECT_EQ(http::escapeForLog("plain /path?x=1"), "plain /path?x=1");
}

}  // namespace
