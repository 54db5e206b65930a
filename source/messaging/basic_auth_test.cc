// HTTP Basic credentials as clients send them, and what is refused.
#include "messaging/basic_auth.h"

#include <gtest/gtest.h>

namespace {

TEST(BasicCredentials, ReadsWellFormedValuesAndRefusesTheRest) {
  struct Case {
    const char* value;
    bool ok;
    const char* id;
    const char* password;
  };
  const Case cases[] = {
      {"Basic d2ViMTpwdzE=", true, "web1", "pw1"},            // web1:pw1
      {"basic d2ViMTpwdzE=  ", true, "web1", "pw1"},          // scheme in any case, trailing blanks
      {"Basic d2ViMTphOmI=", true, "web1", "a:b"},            // web1:a:b, a colon in the password
      {"Basic d2ViMTo=", true, "web1", ""},                   // web1: (empty password)
      {"Basic OnB3", false, "", ""},                          // :pw, no id
      {"Basic d2ViMQ==", false, "", ""},                      // web1, no colon
      {"Bearer d2ViMTpwdzE=", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic d2ViMTpwdzE", false, "", ""},                   // not a multiple of 4
      {"Basic d2Vi=TpwdzE=", false, "", ""},                  // padding inside
      {"Basic d2ViMTpw*zE=", false, "", ""},                  // not base64
      {"Basic d2ViMQBhOmI=", false, "", ""},                  // a NUL inside
  };
  for (const Case& c : cases) {
    std::string id, password;
    EXPECT_EQ(messaging::parseBasicCredentials(c.value, id, password), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(id, c.id) << c.value;
    EXPECT_EQ(password, c.password) << c.value;
  }
  std::string id, password;
  EXPECT_FALSE(messaging::parseBasicCredentials("Basic " + std::string(1028, 'A'), id, password));
}

}  // namespace
