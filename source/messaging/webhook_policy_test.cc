/*
 * Table-driven checks of URL parsing, of the refusal of private addresses with and without the
 * allowance, and of the webhook signature against one fixed value.
 */
#include "messaging/webhook_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using messaging::CallbackUrl;

TEST(WebhookPolicy, ReadsCallbackUrls) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* target;
  };
  // Each row gives the URL, whether it parses, and then the expected scheme, host, port and
  // target. Rows that fail to parse leave the other fields unchecked.
  const std::vector<Case> cases = {
      {"https://hooks.example.com/dlr?x=1#frag", true, true, "hooks.example.com", 443, "/dlr?x=1"},
      {"http://203.0.113.5:8080", true, false, "203.0.113.5", 8080, "/"},
      {"http://[2001:db8::1]:81/a", true, false, "2001:db8::1", 81, "/a"},
      {"http://example.com?q", true, false, "example.com", 80, "/?q"},
      {"ftp://example.com/", false, false, "", 0, ""},
      {"https://", false, false, "", 0, ""},
      {"https://user@10.0.0.1/", false, false, "", 0, ""},  // user information
      {"http://example.com:0/", false, false, "", 0, ""},
      {"http://example.com:70000/", false, false, "", 0, ""},
      {"http://example.com:/", false, false, "", 0, ""},
      {"http://[::1/", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    CallbackUrl u;
    EXPECT_EQ(messaging::parseCallbackUrl(c.url, u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.https, c.https) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
}

// Customers may not make the daemon call the operator's own network.
TEST(WebhookPolicy, RefusesPrivateAddressesUnlessAllowed) {
  // Literal addresses cover IPv4 and IPv6 blocks. "localhost" goes through the resolver, so that
  // case depends on the machine's name resolution.
  for (const char* url : {"http://127.0.0.1/", "http://10.1.2.3/", "http://172.20.0.1/",
                          "http://192.168.1.1/", "http://169.254.169.254/latest/meta-data",
                          "http://100.64.0.1/", "http://0.0.0.0/", "http://[::1]/", "http://[fe80::1]/",
                          "http://[fd00::1]/", "http://[::ffff:10.0.0.1]/", "http://localhost:8080/"}) {
    EXPECT_NE(messaging::checkCallbackUrl(url, false), "") << url;
    // With the allowance every one of these must pass, which shows that each refusal above comes
    // from the address and not from parsing or resolving.
    EXPECT_EQ(messaging::checkCallbackUrl(url, true), "") << url;
  }
  std::vector<net::IPAddress> addresses;
  EXPECT_EQ(messaging::checkCallbackUrl("https://203.0.113.9/hook", false, &addresses), "");
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(net::formatIPAddress(addresses[0]), "203.0.113.9");
  // The scheme is checked before any address, so the allowance does not rescue an unsupported
  // scheme.
  EXPECT_NE(messaging::checkCallbackUrl("gopher://203.0.113.9/", true), "");
}

// What a receiver checks: HMAC-SHA256 over "t.body" with the shared secret.
TEST(WebhookPolicy, SignsTimeAndBody) {
  // Pins the exact output for one secret, time and body. The next two checks show that changing
  // only the time, or only the secret, changes the value.
  EXPECT_EQ(messaging::signWebhook("whsec", 1700000000, R"({"type":"receipt"})"),
            "t=1700000000,v1=" + std::string("2eff24e086927f1cbe463f11d2417c7413d0937ddd51ff621734c65e21a78aeb"));
  EXPECT_NE(messaging::signWebhook("whsec", 1700000001, R"({"type":"receipt"})"),
            messaging::signWebhook("whsec", 1700000000, R"({"type":"receipt"})"));
  EXPECT_NE(messaging::signWebhook("other", 1700000000, R"({"type":"receipt"})"),
            messaging::signWebhook("whsec", 1700000000, R"({"type":"receipt"})"));
}

}  // namespace
