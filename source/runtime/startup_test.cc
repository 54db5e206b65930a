// Start-up flows, run against the real binary in a fresh directory.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

using namespace testsupport;

TEST(Startup, VersionPrintsOnlyTheBanner) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(runToExit(TANDREL_EXE, {"version"}, dir.path(), &out), 0);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("Korvanix Tandrel \\| Build time: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                      "\\d\\d:\\d\\d:\\d\\d \\| Build [0-9a-f]{7}\\n")))
      << out;
  EXPECT_FALSE(fileExists(dir.file("tandrel.conf")));
}
