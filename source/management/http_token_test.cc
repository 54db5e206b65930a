/*
 * Exercises TokenStore and constantTimeEquals through table-driven cases. Each store runs on a
 * ManualClock and is configured with setClient. It is then driven through issueToken and
 * checkBearerToken while the clock is advanced to the exact microsecond where a token stops being
 * accepted. A global environment runs the whole binary in a temporary working directory.
 */
#include "management/http_token.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "test_support.h"

namespace {

// Log lines of this binary go to an "application.log" of its own directory,
// not into the build tree.
class ScratchDirectory : public ::testing::Environment {
 public:
  // The ScopedCwd is only created once the environment starts, and TearDown drops it before the
  // TempDir member goes away with the environment.
  void SetUp() override { cwd_ = std::make_unique<testsupport::ScopedCwd>(dir_.path()); }
  void TearDown() override { cwd_.reset(); }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedCwd> cwd_;
};
// AddGlobalTestEnvironment takes ownership of the object; the namespace-scope initializer makes
// the call before any test runs.
[[maybe_unused]] ::testing::Environment* const scratch =
    ::testing::AddGlobalTestEnvironment(new ScratchDirectory);

// The key is lower case, the spelling checkBearerToken looks up.
http::HeaderMap bearer(const std::string& value) { return {{"authorization", value}}; }

// Every field issueToken checks before the client lookup is present, so only the id and secret
// decide the outcome.
http::FormMap tokenForm(const std::string& id, const std::string& secret) {
  return {{"grant_type", "client_credentials"}, {"scope", "api"}, {"client_id", id}, {"client_secret", secret}};
}

TEST(TokenStore, IssuesTokensThatExpireAfter900Seconds) {
  ManualClock clock;
  TokenStore store(clock);
  store.setClient("cid", "s3cret", "wvq");

  std::string body;
  ASSERT_EQ(store.issueToken(tokenForm("cid", "s3cret"), body), 200);
  nlohmann::json answer = nlohmann::json::parse(body);
  const std::string token = answer["access_token"];
  // The exact text pins the member order, which is the sorted key order of a default
  // nlohmann::json object, and expires_in = 900000000 µs / 1000000 = 900.
  EXPECT_EQ(body, "{\"access_token\":\"" + token + "\",\"expires_in\":900,\"refresh_token\":\"" + token +
                      "\",\"token_type\":\"access\"}");
  ASSERT_EQ(token.size(), 32u);
  for (char c : token) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;

  EXPECT_TRUE(store.checkBearerToken(bearer("Bearer " + token)));
  // Expiry is issue time + 900000000 µs. After 899999999 µs the token is one microsecond short of
  // it. The next microsecond reaches it, and checkBearerToken refuses that because it needs now <
  // expiry.
  clock.advanceUs(899999999);
  EXPECT_TRUE(store.checkBearerToken(bearer("Bearer " + token)));
  clock.advanceUs(1);
  EXPECT_FALSE(store.checkBearerToken(bearer("Bearer " + token)));
  // With a client configured the built-in token does not open anything.
  EXPECT_FALSE(store.checkBearerToken(bearer("Bearer wvq")));
}

TEST(TokenStore, RefusesMalformedRequests) {
  ManualClock clock;
  TokenStore store(clock);
  // The percent sign in the secret lets the last case show that form values are compared as given,
  // with no escape decoding.
  store.setClient("cid", "s%41", "wvq");
  struct Case {
    const char* name;
    http::FormMap form;
    int status;
  };
  // Checks run scope, grant_type, then id and secret, so each case breaks one field and keeps the
  // rest valid. A refresh_token grant that carries a token gets 401, because refreshing is never
  // granted. A secret that is a prefix of the real one fails on length alone.
  const Case cases[] = {
      {"no scope", {{"grant_type", "client_credentials"}, {"client_id", "cid"}, {"client_secret", "s%41"}}, 400},
      {"wrong scope", {{"scope", "API"}, {"grant_type", "client_credentials"}, {"client_id", "cid"}, {"client_secret", "s%41"}}, 400},
      {"no grant", {{"scope", "api"}, {"client_id", "cid"}, {"client_secret", "s%41"}}, 400},
      {"unknown grant", {{"scope", "api"}, {"grant_type", "password"}, {"client_id", "cid"}, {"client_secret", "s%41"}}, 400},
      {"refresh without token", {{"scope", "api"}, {"grant_type", "refresh_token"}}, 400},
      {"refresh not offered", {{"scope", "api"}, {"grant_type", "refresh_token"}, {"refresh_token", "x"}}, 401},
      {"no client id", {{"scope", "api"}, {"grant_type", "client_credentials"}, {"client_secret", "s%41"}}, 400},
      {"no secret", {{"scope", "api"}, {"grant_type", "client_credentials"}, {"client_id", "cid"}}, 400},
      {"unknown client", tokenForm("other", "s%41"), 401},
      {"unknown client, empty secret", tokenForm("other", ""), 401},
      {"wrong secret", tokenForm("cid", "sA"), 401},
      {"secret prefix", tokenForm("cid", "s%4"), 401},
      {"escape compared raw", tokenForm("cid", "s%41"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with text, so the check below shows that issueToken empties body on every refusal.
    std::string body = "stale";
    EXPECT_EQ(store.issueToken(c.form, body), c.status);
    if (c.status != 200) {
      EXPECT_EQ(body, "");
    }
  }
}

TEST(TokenStore, BuiltinTokenFollowsTheClientSetting) {
  struct Case {
    const char* name;
    std::string id, secret, builtin;
    bool builtinWorks;
    bool tokenIssued;
  };
  // Only an empty id and an empty secret together with a non-empty built-in token enable it. In
  // every case without a full client, the form checks pass but no client is found, hence 401.
  const Case cases[] = {
      {"no client", "", "", "wvq", true, false},
      {"no client, built-in disabled", "", "", "", false, false},
      {"only an id", "cid", "", "wvq", false, false},
      {"only a secret", "", "sec", "wvq", false, false},
      {"full client", "cid", "sec", "wvq", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh clock and store, so time advanced in one case cannot expire another
    // case's token.
    ManualClock clock;
    TokenStore store(clock);
    store.setClient(c.id, c.secret, c.builtin);
    EXPECT_EQ(store.checkBearerToken(bearer("Bearer wvq")), c.builtinWorks);
    std::string body;
    EXPECT_EQ(store.issueToken(tokenForm(c.id, c.secret), body), c.tokenIssued ? 200 : 401);
    if (c.builtinWorks) {
      // The built-in token expires at set time + kBuiltinLifetimeUs, on the same one-microsecond
      // boundary as issued tokens.
      clock.advanceUs(TokenStore::kBuiltinLifetimeUs - 1);
      EXPECT_TRUE(store.checkBearerToken(bearer("Bearer wvq")));
      clock.advanceUs(1);
      EXPECT_FALSE(store.checkBearerToken(bearer("Bearer wvq")));
    }
  }
}

TEST(TokenStore, BearerHeaderShape) {
  ManualClock clock;
  TokenStore store(clock);
  store.setClient("", "", "wvq");
  struct Case {
    const char* name;
    http::HeaderMap headers;
    bool ok;
  };
  // The scheme prefix is compared case-sensitively, and everything after its single blank is the
  // token. Two blanks leave " wvq", which matches nothing. "Bearer " alone is 7 characters, under
  // the 8 required.
  const Case cases[] = {
      {"valid", bearer("Bearer wvq"), true},
      {"lower-case scheme", bearer("bearer wvq"), false},
      {"two blanks", bearer("Bearer  wvq"), false},
      {"token differs in case", bearer("Bearer WVQ"), false},
      {"token with suffix", bearer("Bearer wvqx"), false},
      {"token prefix", bearer("Bearer wv"), false},
      {"empty token", bearer("Bearer "), false},
      {"no header", {}, false},
      {"other header", {{"x-authorization", "Bearer wvq"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.checkBearerToken(c.headers), c.ok);
  }
}

TEST(TokenStore, GeneratedTokensDiffer) {
  std::set<std::string> seen;
  // With 62^32 possible tokens, a repeat among 200 draws would not be chance.
  for (int i = 0; i < 200; ++i) seen.insert(TokenStore::generateToken());
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  // The empty pair is equal through the early return, without calling CRYPTO_memcmp.
  EXPECT_TRUE(constantTimeEquals("", ""));
}

}  // namespace
