/*
 * Table-driven tests of the bind checks: allowed-address entries and lists, constant-time
 * comparison, and bcrypt verification against hashes generated during the test, so no hash is
 * fixed in the source.
 */
#include "downstream/bind_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A real bcrypt hash of password at the lowest cost, made with the same
// library the check uses.
std::string bcryptHash(const std::string& password, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char random[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Fixed random bytes make the salt, and so the hash, the same on every run; 4 is the lowest
  // bcrypt cost, which keeps the test fast.
  if (crypt_gensalt_rn(prefix, 4, random, sizeof random, setting, sizeof setting) == nullptr) {
    return "";
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting, data.get());
  // An empty string signals failure to generate, which the prefix assertions in the Bcrypt test
  // then catch.
  return hash != nullptr ? std::string(hash) : std::string();
}

TEST(BindAuth, AllowedIPEntries) {
  struct Case {
    const char* entry;
    const char* peer;
    bool matches;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.1.1.1", "10.1.1.1", true},
      {"10.1.1.1", "10.1.1.2", false},
      {"0.0.0.0/0", "1.2.3.4", false},
      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.1.1/32", "10.1.1.1", true},
      {"10.1.1.1/abc", "10.1.1.1", false},
      {"10.1.1.1/", "10.1.1.1", false},
      {"not-an-address", "10.1.1.1", false},
      {"10.1.1.0/24", "garbage", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"2001:db8::7", "2001:db8::7", true},
      {"2001:DB8:0::7", "2001:db8::7", true},
      {"2001:db8::7", "2001:db8::8", false},
      {"2001:db8:1::/48", "2001:db8:1:ffff::1", true},
      {"2001:db8:1::/48", "2001:db8:2::1", false},
      {"::/0", "2001:db8::1", false},
      {"2001:db8::/32", "10.1.1.1", false},
      {"10.0.0.0/8", "2001:db8::1", false},
      {"2001:db8::/x", "2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " vs " + c.peer);
    EXPECT_EQ(allowedIPMatches(c.entry, c.peer), c.matches);
  }
}

TEST(BindAuth, AllowedIPList) {
  EXPECT_TRUE(peerAllowed({}, "8.8.8.8"));
  EXPECT_TRUE(peerAllowed({"10.0.0.1", "192.168.0.0/16"}, "192.168.9.9"));
  EXPECT_FALSE(peerAllowed({"10.0.0.1", "192.168.0.0/16"}, "172.16.0.1"));
}

// Lengths differ in both directions here, and the empty string is checked against itself and
// against a non-empty text.
TEST(BindAuth, ConstantTimeEquals) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"secret", "secret", true}, {"secret", "Secret", false}, {"secret", "secre", false},
      {"secre", "secret", false}, {"", "", true},              {"", "x", false},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "/" + c.b);
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
  }
}

TEST(BindAuth, Bcrypt) {
  const std::string hash2b = bcryptHash("s3cret");
  const std::string hash2a = bcryptHash("s3cret", "$2a$");
  // Stop early if generation failed, since every case below depends on these hashes.
  ASSERT_EQ(hash2b.substr(0, 4), "$2b$");
  ASSERT_EQ(hash2a.substr(0, 4), "$2a$");
  // The $2y$ case reuses the $2b$ hash with only its third character changed, and it is expected
  // to verify the same password.
  std::string hash2y = hash2b;
  hash2y[2] = 'y';
  struct Case {
    const char* name;
    std::string password;
    std::string hash;
    bool matches;
  } cases[] = {
      {"2b good", "s3cret", hash2b, true},
      {"2a good", "s3cret", hash2a, true},
      {"2y good", "s3cret", hash2y, true},
      {"2b wrong", "s3creT", hash2b, false},
      {"2b empty password", "", hash2b, false},
      {"md5 hash never matches", "s3cret", "$1$abcdefgh$XXXXXXXXXXXXXXXXXXXXXX", false},
      {"plain text as hash", "s3cret", "s3cret", false},
      {"cut hash", "s3cret", hash2b.substr(0, 20), false},
      {"empty hash", "s3cret", "", false},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one EXPECT line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bcryptMatches(c.password, c.hash), c.matches);
  }
}

}  // namespace
