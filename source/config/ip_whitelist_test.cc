/*
 * Checks line parsing case by case, then drives IPWhitelist with a ManualClock in a temporary
 * working directory. The tests pin down when the file is reread, how entries are normalised and
 * the exact INFO lines each reload logs.
 */
#include "config/ip_whitelist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config_test_util.h"
#include "test_support.h"

using testsupport::ScopedCwd;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// ManualClock advances in microseconds, while the reload check works in nanoseconds truncated to
// whole seconds.
constexpr uint64_t kSecondUs = 1000000;

TEST(WhitelistEntryTest, LinesAreTrimmedAndMatchedWhole) {
  struct Case {
    const char* line;
    const char* entry;  // "" when the line holds none
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {" \t10.0.0.1 \r", "10.0.0.1"},
      {"*", "*"},
      {"  *\r", "*"},
      {"300.300.300.300", "300.300.300.300"},
      {"999.1.1.1", "999.1.1.1"},
      {"", ""},
      {"   \t\r", ""},
      {"# 10.0.0.1", ""},
      {"#10.0.0.1", ""},
      {"10.0.0.1 # office", ""},
      {"10.0.0", ""},
      {"10.0.0.0/24", ""},
      {"1000.0.0.1", ""},
      {"10..0.1", ""},
      {"10.0.0.1.", ""},
      {"a.b.c.d", ""},
      {"**", ""},
      {"10.0.0.1 10.0.0.2", ""},
      {" 2001:db8::7\r", "2001:db8::7"},
      {"::1", "::1"},
      {"2001:db8::/64", ""},
      {"2001:db8::zz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("line '") + c.line + "'");
    EXPECT_EQ(whitelistEntry(c.line), c.entry);
  }
}

class IPWhitelistTest : public testing::Test {
 protected:
  // Returns every INFO line logged so far, so the expectations grow across reloads within a test.
  std::vector<std::string> changes() { return configtest::logLines("INFO"); }

  TempDir dir_;
  // The working directory switches into dir_ after dir_ exists, so the relative name
  // ipwhitelist.conf lands there. clock_ is built before list_, which keeps a reference to it.
  ScopedCwd cwd_{dir_.path()};
  ManualClock clock_;
  IPWhitelist list_{clock_};
};

TEST_F(IPWhitelistTest, NothingIsReadWhileTheFileIsUnnamed) {
  // The file exists, but ipWhitelistFile is still empty, so the load returns at once.
  writeFile("ipwhitelist.conf", "10.0.0.1\n");
  list_.loadIPWhitelist();
  EXPECT_TRUE(list_.ipWhitelist.empty());
  EXPECT_FALSE(list_.contains("10.0.0.1"));
}

TEST_F(IPWhitelistTest, IPv6EntriesAreKeptInTheirStandardForm) {
  list_.ipWhitelistFile = "ipwhitelist.conf";
  // Upper-case and spelled-out zero groups are stored as 2001:db8::7 and ::1, and the dotted quad
  // is kept as written.
  writeFile("ipwhitelist.conf", "2001:DB8:0:0:0:0:0:7\n0:0::1\n10.0.0.1\n");
  list_.loadIPWhitelist();
  EXPECT_TRUE(list_.contains("2001:db8::7"));
  EXPECT_TRUE(list_.contains("::1"));
  EXPECT_TRUE(list_.contains("10.0.0.1"));
  EXPECT_FALSE(list_.contains("2001:db8::8"));
  EXPECT_EQ(whitelistKey("2001:DB8::7"), "2001:db8::7");
  EXPECT_EQ(whitelistKey("300.300.300.300"), "300.300.300.300");
}

TEST_F(IPWhitelistTest, ReloadsAtMostEveryFifteenSecondsAndLogsEachChange) {
  list_.ipWhitelistFile = "ipwhitelist.conf";
  writeFile("ipwhitelist.conf", "# trusted\n10.0.0.2\n 10.0.0.1 \r\n10.0.0.2\nbogus\n");
  list_.loadIPWhitelist();  // the first call reads at once
  EXPECT_EQ(list_.ipWhitelist, (std::set<std::string, std::less<>>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(list_.contains("10.0.0.1"));
  EXPECT_FALSE(list_.contains("10.0.0.3"));
  EXPECT_EQ(changes(), (std::vector<std::string>{"SMPPServer::loadIPWhitelist Added IP 10.0.0.1",
                                                 "SMPPServer::loadIPWhitelist Added IP 10.0.0.2"}));

  writeFile("ipwhitelist.conf", "10.0.0.3\n10.0.0.1\n10.0.0.0\n");
  // 15 s less 1 us is 14 whole seconds since the first read, which is below the interval.
  clock_.advanceUs(15 * kSecondUs - 1);
  list_.loadIPWhitelist();
  EXPECT_FALSE(list_.contains("10.0.0.3"));  // 14.999999 s: too early
  EXPECT_EQ(changes().size(), 2u);

  clock_.advanceUs(1);
  list_.loadIPWhitelist();
  EXPECT_TRUE(list_.contains("10.0.0.3"));
  EXPECT_FALSE(list_.contains("10.0.0.2"));
  // All removals of one reload come before its additions, each in byte order.
  EXPECT_EQ(changes(), (std::vector<std::string>{"SMPPServer::loadIPWhitelist Added IP 10.0.0.1",
                                                 "SMPPServer::loadIPWhitelist Added IP 10.0.0.2",
                                                 "SMPPServer::loadIPWhitelist Removed IP 10.0.0.2",
                                                 "SMPPServer::loadIPWhitelist Added IP 10.0.0.0",
                                                 "SMPPServer::loadIPWhitelist Added IP 10.0.0.3"}));

  // The interval counts from the last read, not from the first.
  writeFile("ipwhitelist.conf", "");
  // Ten seconds after the last reload is too early, even though 25 s have passed since the first
  // read.
  clock_.advanceUs(10 * kSecondUs);
  list_.loadIPWhitelist();
  EXPECT_EQ(list_.ipWhitelist.size(), 3u);
  clock_.advanceUs(5 * kSecondUs);
  // At 15 s the empty file clears the list and logs three removals, for eight lines in all.
  list_.loadIPWhitelist();
  EXPECT_TRUE(list_.ipWhitelist.empty());
  EXPECT_EQ(changes().size(), 8u);
}

TEST_F(IPWhitelistTest, MissingFileKeepsTheListAndIsRetriedAtOnce) {
  list_.ipWhitelistFile = "ipwhitelist.conf";
  list_.loadIPWhitelist();  // never read: nothing happens, nothing logged
  EXPECT_TRUE(list_.ipWhitelist.empty());
  EXPECT_EQ(list_.whitelistLoadedAt, 0u);

  writeFile("ipwhitelist.conf", "10.0.0.1\n");
  list_.loadIPWhitelist();  // no interval after a failed attempt
  EXPECT_TRUE(list_.contains("10.0.0.1"));

  ASSERT_EQ(unlink("ipwhitelist.conf"), 0);
  // The unreadable file leaves both the list and the stamp alone, and no Removed line is logged.
  clock_.advanceUs(60 * kSecondUs);
  uint64_t loadedAt = list_.whitelistLoadedAt;
  list_.loadIPWhitelist();
  EXPECT_TRUE(list_.contains("10.0.0.1"));
  EXPECT_EQ(list_.whitelistLoadedAt, loadedAt);
  EXPECT_EQ(changes(), (std::vector<std::string>{"SMPPServer::loadIPWhitelist Added IP 10.0.0.1"}));

  writeFile("ipwhitelist.conf", "10.0.0.2\n");
  list_.loadIPWhitelist();  // the failed read did not restart the interval
  EXPECT_TRUE(list_.contains("10.0.0.2"));
  EXPECT_FALSE(list_.contains("10.0.0.1"));
}

TEST_F(IPWhitelistTest, WildcardAdmitsEveryAddress) {
  list_.ipWhitelistFile = "ipwhitelist.conf";
  // The wildcard is stored and logged as a literal entry, and contains checks for it before the
  // address itself.
  writeFile("ipwhitelist.conf", "*\n");
  list_.loadIPWhitelist();
  for (const char* address : {"10.0.0.1", "192.168.1.200", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(list_.contains(address));
  }
  EXPECT_EQ(changes(), (std::vector<std::string>{"SMPPServer::loadIPWhitelist Added IP *"}));
}

}  // namespace
