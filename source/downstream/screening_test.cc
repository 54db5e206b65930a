/*
 * Drives ConnectionScreener with a ManualClock inside a fresh temporary working directory per
 * test, so application.log and ipwhitelist.conf start empty and assertions can count log lines.
 * The fixture numbers descriptors from 101 upward, so each log line can be tied to one call.
 * blockLeftUs reads a block's stored end against the clock. Scenarios cover flood windows,
 * neighbourhood counts over IPv4 prefixes and IPv6 /64s, early data, bind-less and failed-bind
 * blocks, the per-address and overall caps, whitelistOnly, and the parsing of trusted networks and
 * bind headers.
 */
#include "downstream/screening.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using testsupport::ScopedCwd;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

constexpr uint64_t kSecondUs = 1000000;
using Result = ConnectionScreener::Result;

// Lines of application.log in the working directory that contain text.
int logCount(const std::string& text) {
  // The whole file is re-read on each call, so counts accumulate over the test rather than since
  // the last check.
  std::istringstream in(testsupport::readFile("application.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A screener over a whitelist file in a fresh directory, with the log there.
class ScreeningTest : public testing::Test {
 protected:
  ScreeningTest() {
    // The file name is set under whitelistLock. It is relative, so it resolves inside the test's
    // directory.
    std::lock_guard<std::mutex> guard(whitelist_.whitelistLock);
    whitelist_.ipWhitelistFile = "ipwhitelist.conf";
  }

  // One accepted connection; fds count up so log lines can be told apart.
  Result connect(const std::string& ip, size_t bytesWaiting = 0, size_t open = 0) {
    // Because of the pre-increment, the first call uses fd 101 and the eleventh uses 111, which
    // the log assertions rely on.
    return screener_.screen(++fd_, ip, bytesWaiting, open);
  }
  // A connection that is admitted and ends at once.
  Result connectAndClose(const std::string& ip) {
    Result r = connect(ip);
    if (r == ConnectionScreener::kAdmit) screener_.connectionClosed(ip);
    return r;
  }
  uint64_t blockLeftUs(const std::string& ip) {
    uint64_t until = 0;
    // Returns 0 when the address has no block entry at all.
    if (!screener_.blockedUntil(ip, until)) return 0;
    return until - clock_.nowUs();
  }

  TempDir dir_;
  // Declaration order makes the directory exist before the switch into it, and builds clock_ and
  // whitelist_ before the screener that refers to them.
  ScopedCwd cwd_{dir_.path()};
  ManualClock clock_;
  IPWhitelist whitelist_{clock_};
  ConnectionScreener screener_{clock_, whitelist_, nullptr};
  int fd_ = 100;
};

TEST_F(ScreeningTest, EleventhConnectionInAWindowBlocksFor130Seconds) {
  const std::string ip = "10.1.1.1";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);
    // Connections are 100 ms apart, so all ten fall in one window and the 11th is the one that
    // blocks.
    clock_.advanceUs(100000);
  }
  EXPECT_EQ(connect(ip), ConnectionScreener::kRejectBlocked);
  // The clock has not moved since the block was set, so exactly kFloodBlockUs remains.
  EXPECT_EQ(blockLeftUs(ip), 130 * kSecondUs);
  EXPECT_EQ(logCount("BLOCKING connection for 130.0s - 111 [10.1.1.1]"), 1);

  // Each further attempt in the same window adds 5 s; only the first refusal logs.
  EXPECT_EQ(connect(ip), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(connect(ip), ConnectionScreener::kRejectBlocked);
  // 130 + 5 + 5 = 140 s.
  EXPECT_EQ(blockLeftUs(ip), 140 * kSecondUs);
  EXPECT_EQ(logCount("BLOCKING connection"), 1);

  // A new window does not lift the block, and its attempts are counted afresh.
  clock_.advanceUs(20 * kSecondUs);
  // This attempt opens a new window with a per-IP count of 1, so it does not extend the block, and
  // 140 − 20 = 120 s remain.
  EXPECT_EQ(connect(ip), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(blockLeftUs(ip), 120 * kSecondUs);
  EXPECT_EQ(logCount("BLOCKING connection"), 1);

  // Past the block the next connection clears it and is admitted.
  clock_.advanceUs(120 * kSecondUs + 1);
  EXPECT_EQ(connect(ip), ConnectionScreener::kAdmit);
  EXPECT_EQ(logCount("Expired blocking of connect atempts from [10.1.1.1]"), 1);
  uint64_t until = 0;
  EXPECT_FALSE(screener_.blockedUntil(ip, until));
  // fd_ already holds this call's descriptor, because connect incremented it.
  EXPECT_EQ(logCount("New SMPP connection - " + std::to_string(fd_) + " [10.1.1.1] [bytes to read=0]"),
            1);
}

TEST_F(ScreeningTest, OtherAddressesAreUnaffectedByABlock) {
  for (int i = 0; i < 11; ++i) connectAndClose("10.1.1.1");
  // The other address shares neither the per-IP count nor the six-character prefix "10.1.1".
  EXPECT_EQ(connect("10.9.9.9"), ConnectionScreener::kAdmit);
}

TEST_F(ScreeningTest, AttemptsCountPerWindowOfTenSeconds) {
  // Ten per window, spread over four windows: never blocked.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(connectAndClose("10.1.1.1"), ConnectionScreener::kAdmit);
    clock_.advanceUs(kSecondUs);
  }
}

TEST_F(ScreeningTest, TwentySixthConnectionFromACommonPrefixBlocks) {
  // 192.168.1.x and 192.168.2.x share "192.16".
  for (int i = 0; i < 25; ++i) {
    // Every address is distinct, so each per-IP count stays at 1 and only the shared prefix count
    // can trigger.
    std::string ip = (i % 2 ? "192.168.1." : "192.168.2.") + std::to_string(i);
    SCOPED_TRACE(ip);
    EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);
  }
  // The prefix count reaches 26 here, and this is the 26th connect, fd 126.
  EXPECT_EQ(connect("192.168.2.200"), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(blockLeftUs("192.168.2.200"), 130 * kSecondUs);
  EXPECT_EQ(logCount("BLOCKING connection for 130.0s - 126 [192.168.2.200]"), 1);
  // Only the address of the 26th connection is blocked.
  uint64_t until = 0;
  // The block is keyed by address, so the others that fed the prefix count stay unblocked.
  EXPECT_FALSE(screener_.blockedUntil("192.168.1.1", until));
  EXPECT_EQ(connect("10.0.0.1"), ConnectionScreener::kAdmit);
}

// An IPv6 host usually holds a whole /64: the neighbourhood count runs per
// /64, so one that rotates its addresses within it is blocked like one
// address, while the next /64 is another neighbourhood.
TEST_F(ScreeningTest, IPv6AttemptsCountPerSlash64) {
  for (int i = 0; i < 25; ++i) {
    // Varying the fifth group keeps all 25 addresses inside 2001:db8:0:7::/64.
    std::string ip = "2001:db8:0:7:" + std::to_string(i + 1) + "::1";
    SCOPED_TRACE(ip);
    EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);
  }
  EXPECT_EQ(connect("2001:db8:0:7:ffff::9"), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(logCount("BLOCKING connection for 130.0s - 126 [2001:db8:0:7:ffff::9]"), 1);
  // A different /64 starts its own neighbourhood count.
  EXPECT_EQ(connect("2001:db8:0:8::1"), ConnectionScreener::kAdmit);
  // The per-address rule holds for IPv6 as for IPv4.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(connectAndClose("2001:db8:9::5"), ConnectionScreener::kAdmit);
  EXPECT_EQ(connect("2001:db8:9::5"), ConnectionScreener::kRejectBlocked);
}

TEST_F(ScreeningTest, IPv6WhitelistTrustAndPerAddressCap) {
  // The entry is upper-case and uncompressed, yet the admission of 2001:db8::66 below shows it
  // matches that connection text.
  writeFile("ipwhitelist.conf", "2001:DB8:0:0::66\n");
  screener_.setWhitelistOnly(true);
  screener_.setTrustedNetworks({"2001:db8:aaaa::/48", "10.0.0.0/8"});
  // This address is neither listed nor in a trusted block, so whitelistOnly refuses it.
  EXPECT_EQ(connect("2001:db8::67"), ConnectionScreener::kRejectNotWhitelisted);
  EXPECT_EQ(connect("2001:db8::66"), ConnectionScreener::kAdmit);
  EXPECT_EQ(logCount("Connection from whitelisted IP - do not block [2001:db8::66]"), 1);
  // It is trusted through 2001:db8:aaaa::/48 although it is not listed.
  EXPECT_EQ(connect("2001:db8:aaaa:1::1"), ConnectionScreener::kAdmit);  // trusted
  screener_.setWhitelistOnly(false);
  screener_.setMaxConnectionsPerIP(2);
  EXPECT_EQ(connect("2001:db8:5::1"), ConnectionScreener::kAdmit);
  EXPECT_EQ(connect("2001:db8:5::1"), ConnectionScreener::kAdmit);
  // The address is not exempt and already has two open, so the cap of 2 denies it and the count
  // stays at 2.
  EXPECT_EQ(connect("2001:db8:5::1"), ConnectionScreener::kRejectPerIPLimit);
  EXPECT_EQ(screener_.openConnectionsFrom("2001:db8:5::1"), 2);
}

// On the TLS port the octets decrypted with the handshake are judged as
// octets waiting at accept are on the plain port.
TEST_F(ScreeningTest, EarlyDataOfAnEncryptedConnection) {
  // The first 16 octets are a bind_transceiver header with command_length 40; the rest is padding
  // to 400.
  std::vector<uint8_t> bind = {0, 0, 0, 40, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1};
  bind.resize(400, 'x');  // a bind followed by pipelined submissions
  std::vector<uint8_t> junk(400, 'x');
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"300 octets", std::vector<uint8_t>(300, 'x'), false},
      {"a bind and more", bind, false},
      {"400 octets of something else", junk, true},
  };
  // All cases share one address in order, and only the last sets a block, so the earlier isBlocked
  // checks find none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screener_.judgeEarlyData("10.9.9.9", c.data.data(), c.data.size()), c.closes);
    EXPECT_EQ(screener_.isBlocked("10.9.9.9"), c.closes);
  }
  // Exactly 300 s remain, because the clock never moved.
  EXPECT_EQ(blockLeftUs("10.9.9.9"), 300 * kSecondUs);
  EXPECT_EQ(logCount("Connection IP blocked due to excessive number of bytes [10.9.9.9] [byte to read=400]"), 1);
}

TEST_F(ScreeningTest, MoreThan300OctetsWaitingBlocksFor300Seconds) {
  // Exactly 300 octets pass, since the rule is strictly more than kMaxBytesWaiting.
  EXPECT_EQ(connect("10.2.2.2", 300), ConnectionScreener::kAdmit);
  EXPECT_EQ(connect("10.3.3.3", 301), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(blockLeftUs("10.3.3.3"), 300 * kSecondUs);
  EXPECT_EQ(logCount("Connection IP blocked due to excessive number of bytes [10.3.3.3] "
                     "[byte to read=301]"),
            1);
  // The excessive-data reason and the first refusal are separate log lines. fd 102 is the second
  // connect.
  EXPECT_EQ(logCount("BLOCKING connection for 300.0s - 102 [10.3.3.3]"), 1);
  // A clean connection is still refused while the block lasts.
  clock_.advanceUs(299 * kSecondUs);
  // 299 s later the 300-second block still holds.
  EXPECT_EQ(connect("10.3.3.3"), ConnectionScreener::kRejectBlocked);
  clock_.advanceUs(2 * kSecondUs);
  // 301 s after it began, the block has expired, so it is cleared and the connection is admitted.
  EXPECT_EQ(connect("10.3.3.3"), ConnectionScreener::kAdmit);
}

TEST_F(ScreeningTest, ThreeBindlessConnectionsBlockFor300Seconds) {
  const std::string ip = "10.4.4.4";
  EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);  // opens the window
  // These notes come after a screen() call. A screen() that opens a new window clears bind-less
  // counts before reading them.
  screener_.noteBindAttemptNotReceived(ip);
  screener_.noteBindAttemptNotReceived(ip);
  EXPECT_EQ(logCount("IP 10.4.4.4 count=2"), 1);
  // A count of 2 is not above kMaxBindlessConnections, so there is no block.
  EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);  // two are tolerated

  screener_.noteBindAttemptNotReceived(ip);
  EXPECT_EQ(screener_.bindAttemptCount(ip), 3);
  // A count of 3 exceeds 2, so the block lasts kLongBlockUs and the log shows 0 bytes to read.
  EXPECT_EQ(connect(ip), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(blockLeftUs(ip), 300 * kSecondUs);
  EXPECT_EQ(logCount("Connection IP blocked due to no bind request for 3 connection attempts "
                     "[10.4.4.4] [byte to read=0]"),
            1);
}

TEST_F(ScreeningTest, BindlessCountsStartAgainWithEachWindow) {
  const std::string ip = "10.4.4.5";
  EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);
  for (int i = 0; i < 3; ++i) screener_.noteBindAttemptNotReceived(ip);
  // Ten seconds is a full kWindowUs, so this screen opens a new window and clears the count before
  // blockForMissingBinds reads it.
  clock_.advanceUs(10 * kSecondUs);
  EXPECT_EQ(connectAndClose(ip), ConnectionScreener::kAdmit);
  EXPECT_EQ(screener_.bindAttemptCount(ip), 0);
}

TEST_F(ScreeningTest, PerAddressLimitDeniesUntilOneCloses) {
  screener_.setMaxConnectionsPerIP(20);
  const std::string ip = "10.5.5.5";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(connect(ip), ConnectionScreener::kAdmit);
    // One connection per second keeps each window at ten or fewer, so only the per-address cap can
    // refuse.
    clock_.advanceUs(kSecondUs);  // stays below the flood counters
  }
  EXPECT_EQ(screener_.openConnectionsFrom(ip), 20);
  // Twenty are already open, which is not below the cap, and the 21st connect uses fd 121.
  EXPECT_EQ(connect(ip), ConnectionScreener::kRejectPerIPLimit);
  EXPECT_EQ(logCount("DENYING connection - 121 [10.5.5.5]"), 1);
  EXPECT_EQ(connect("10.5.5.6"), ConnectionScreener::kAdmit);

  screener_.connectionClosed(ip);
  // Closing one dropped the count to 19, so this admission brings it back to 20.
  EXPECT_EQ(connect(ip), ConnectionScreener::kAdmit);
  EXPECT_EQ(screener_.openConnectionsFrom(ip), 20);
}

TEST_F(ScreeningTest, WhitelistOnlyRefusesOtherAddresses) {
  writeFile("ipwhitelist.conf", "10.6.6.6\n");
  screener_.setWhitelistOnly(true);
  // The address is not listed, so it is refused with fd 101 before any per-address check.
  EXPECT_EQ(connect("10.6.6.7"), ConnectionScreener::kRejectNotWhitelisted);
  EXPECT_EQ(logCount("IP not in whitelist. REJECTING connection - 101 [10.6.6.7]"), 1);
  EXPECT_EQ(connect("10.6.6.6"), ConnectionScreener::kAdmit);
  EXPECT_EQ(logCount("Connection from whitelisted IP - do not block [10.6.6.6]"), 1);
}

TEST_F(ScreeningTest, ConnectionLimitAppliesToEveryone) {
  writeFile("ipwhitelist.conf", "*\n");
  // openConnections excludes the new connection: 999 open still admits, while 1000 refuses even
  // under "*".
  EXPECT_EQ(connect("10.7.7.7", 0, 999), ConnectionScreener::kAdmit);
  EXPECT_EQ(connect("10.7.7.7", 0, 1000), ConnectionScreener::kRejectClientLimit);
  EXPECT_EQ(logCount("Client connection limit reached. REJECTING connection - 102 [10.7.7.7]"), 1);
}

// Trusted networks, the wildcard and listed addresses skip the counters, the
// per-address limit and whitelistOnly, but not the data rule or the limit of
// 1000.
TEST(ScreeningExemptionTest, ExemptAddressesKeepOnlyTheDataRuleAndTheOverallLimit) {
  struct Case {
    const char* name;
    const char* whitelist;  // file content
    const char* ip;
  };
  const std::vector<Case> cases = {
      {"trusted network", "", "172.30.5.5"},
      {"second trusted network", "", "172.31.0.9"},
      {"wildcard", "*\n", "10.8.8.8"},
      {"listed address", "10.8.8.9\n", "10.8.8.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, clock, whitelist and screener, so no state carries over
    // between cases.
    TempDir dir;
    ScopedCwd cwd(dir.path());
    writeFile("ipwhitelist.conf", c.whitelist);
    ManualClock clock;
    IPWhitelist whitelist(clock);
    whitelist.ipWhitelistFile = "ipwhitelist.conf";
    ConnectionScreener screener(clock, whitelist, nullptr);
    screener.setMaxConnectionsPerIP(20);
    screener.setWhitelistOnly(true);
    // 40 held open within one window: no block, no per-address limit.
    for (int i = 0; i < 40; ++i) {
      // All 40 stay open within one window, beyond both the 11-attempt count and the cap of 20.
      ASSERT_EQ(screener.screen(i, c.ip, 0, 0), ConnectionScreener::kAdmit) << i;
    }
    // openConnections of 1000 hits the overall limit, which exempt addresses also obey.
    EXPECT_EQ(screener.screen(50, c.ip, 0, 1000), ConnectionScreener::kRejectClientLimit);
    // 301 octets take the excessive-data block even for an exempt address.
    EXPECT_EQ(screener.screen(51, c.ip, 301, 0), ConnectionScreener::kRejectBlocked);
    // A clean connection then meets that block.
    EXPECT_EQ(screener.screen(52, c.ip, 0, 0), ConnectionScreener::kRejectBlocked);
  }
}

TEST_F(ScreeningTest, TrustIsDecidedOnTheParsedAddress) {
  struct Case {
    const char* ip;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"172.30.0.1", true},    {"172.31.255.255", true}, {"172.32.0.1", false},
      {"172.29.255.255", false}, {"10.172.30.1", false},  {"1.172.31.9", false},
      {"172.3.0.1", false},    {"garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(screener_.isTrusted(c.ip), c.trusted);
  }
  // An address that merely contains "172.30" is counted like any other.
  for (int i = 0; i < 10; ++i) connectAndClose("10.172.30.1");
  EXPECT_EQ(connect("10.172.30.1"), ConnectionScreener::kRejectBlocked);
}

TEST_F(ScreeningTest, TrustedNetworksComeFromTheSetting) {
  screener_.setTrustedNetworks({"10.0.0.0/8", "bogus", "192.168.7.1", "1.2.3.0/33", "5.6.7.8/"});
  EXPECT_EQ(logCount("Ignoring invalid trusted network [bogus]"), 1);
  EXPECT_EQ(logCount("Ignoring invalid trusted network [1.2.3.0/33]"), 1);
  EXPECT_EQ(logCount("Ignoring invalid trusted network [5.6.7.8/]"), 1);
  EXPECT_TRUE(screener_.isTrusted("10.200.1.1"));
  EXPECT_TRUE(screener_.isTrusted("192.168.7.1"));
  EXPECT_FALSE(screener_.isTrusted("192.168.7.2"));
  EXPECT_FALSE(screener_.isTrusted("172.30.0.1"));  // the defaults are replaced
  // Thirty within one window exceed both 11 attempts and the default cap of 20, yet the trusted
  // address is admitted each time.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(connect("10.200.1.1"), ConnectionScreener::kAdmit);
}

TEST(TrustedNetworkParseTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t network;
    uint32_t mask;
  };
  const std::vector<Case> cases = {
      {"172.30.0.0/16", true, 0xAC1E0000, 0xFFFF0000},
      {"172.30.9.9/16", true, 0xAC1E0000, 0xFFFF0000},  // host bits dropped
      {"10.1.2.3", true, 0x0A010203, 0xFFFFFFFF},
      {"0.0.0.0/0", true, 0, 0},
      {"10.1.2.3/32", true, 0x0A010203, 0xFFFFFFFF},
      {"10.1.2.3/33", false, 0, 0},
      {"10.1.2/24", false, 0, 0},
      {"256.1.1.1/8", false, 0, 0},
      {"10.1.2.3/x", false, 0, 0},
      {"10.1.2.3/-1", false, 0, 0},
      {"", false, 0, 0},
      {"/8", false, 0, 0},
      {"2001:db8::/32", true, 0, 0},
      {"2001:db8::/129", false, 0, 0},
      {"::ffff:10.0.0.0/104", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TrustedNetwork n;
    ASSERT_EQ(parseTrustedNetwork(c.text, n), c.ok);
    if (!c.ok) continue;
    // Only successful parses are compared, and for the IPv6 block both fields stay at zero.
    EXPECT_EQ(n.network, c.network);
    EXPECT_EQ(n.mask, c.mask);
  }
}

}  // namespace

namespace {

// Failed binds count per address over a minute; the eleventh blocks the
// address (logged once) for the long block, trusted or not, and the
// counting starts over in the next window.
TEST_F(ScreeningTest, FailedBindsBeyondTheBudgetBlockTheAddress) {
  screener_.setTrustedNetworks({"10.0.0.0/8"});
  for (const char* ip : {"10.1.1.1", "192.0.2.7"}) {
    SCOPED_TRACE(ip);
    for (int i = 0; i < ConnectionScreener::kBindFailBudget; ++i) {
      // Ten failures stay within kBindFailBudget and report no block.
      EXPECT_FALSE(screener_.noteFailedBind(ip)) << i;
    }
    EXPECT_FALSE(screener_.isBlocked(ip));
    // The 11th failure blocks. The 12th still returns true but only moves the end, with no second
    // log line.
    EXPECT_TRUE(screener_.noteFailedBind(ip));
    EXPECT_TRUE(screener_.noteFailedBind(ip));
    EXPECT_TRUE(screener_.isBlocked(ip));
    // The clock is unmoved, so exactly kLongBlockUs remains.
    EXPECT_EQ(blockLeftUs(ip), ConnectionScreener::kLongBlockUs);
    EXPECT_EQ(connect(ip), ConnectionScreener::kRejectBlocked);
  }
  EXPECT_EQ(logCount("Connection IP blocked due to more than 10 failed binds within 60s [10.1.1.1]"), 1);
  EXPECT_EQ(logCount("Connection IP blocked due to more than 10 failed binds within 60s [192.0.2.7]"), 1);

  // This passes both the end of the block and the 60-second failure window.
  clock_.advanceUs(ConnectionScreener::kLongBlockUs + kSecondUs);
  EXPECT_FALSE(screener_.isBlocked("192.0.2.7"));
  // The failure count restarts at 1, which is within budget, and the expired entry reads as not
  // blocked.
  EXPECT_FALSE(screener_.noteFailedBind("192.0.2.7"));  // a new window
}

TEST(BindHeader, OnlyABindHeaderCountsAsAClient) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool bind;
  };
  // Command lengths 40 and 30 fall within 23 to 98, while 16 and 256 fall outside. Id 4 is not a
  // bind, the HTTP text gives neither a bind id nor a plausible length, and 8 octets are below the
  // 16-octet minimum.
  const Case cases[] = {
      {"bind_transceiver", {0, 0, 0, 40, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {"bind_transmitter", {0, 0, 0, 30, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {"bind_receiver", {0, 0, 0, 30, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {"submit_sm", {0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"bind too long", {0, 0, 1, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"bind too short", {0, 0, 0, 16, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"http", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}, false},
      {"short", {0, 0, 0, 40, 0, 0, 0, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startsWithBindHeader(c.bytes.data(), c.bytes.size()), c.bind);
  }
}

TEST_F(ScreeningTest, EarlyDataBlocksOnlyWhenItIsNoBind) {
  // bindFirst marks the 400 waiting octets as a pipelined bind, so the data rule is skipped.
  // Without it, the same amount blocks.
  EXPECT_EQ(screener_.screen(1, "192.0.2.8", 400, 0, true), ConnectionScreener::kAdmit);
  EXPECT_EQ(screener_.screen(2, "192.0.2.9", 400, 0, false), ConnectionScreener::kRejectBlocked);
  EXPECT_EQ(logCount("excessive number of bytes [192.0.2.8]"), 0);
  EXPECT_EQ(logCount("excessive number of bytes [192.0.2.9]"), 1);
}

}  // namespace
