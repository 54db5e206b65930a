/*
 * Tests of the address helpers: table-driven parsing and printing, network containment, screening
 * keys and host:port text, plus live loopback listeners. The socket tests ask openTcpListener for
 * port 0, connect to the port it reports, accept, and check the peer text the listener side
 * produces. The dual-stack test is skipped where ::1 cannot be bound.
 */
#include "runtime/net_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace net;

// Each case gives the text, whether it parses, the expected family and the standard form printed
// back.
TEST(NetAddress, ParsesAndPrintsBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    const char* printed;
  };
  // "2001:DB8:0:0:1::7" has two zero runs of equal length, groups 3–4 and 6–7; the output
  // compresses the first one and uses lowercase, giving "2001:db8::1:0:0:7".
  const std::vector<Case> cases = {
      {"10.1.2.3", true, AF_INET, "10.1.2.3"},
      {"::1", true, AF_INET6, "::1"},
      {"0:0:0:0:0:0:0:1", true, AF_INET6, "::1"},
      {"2001:DB8:0:0:1::7", true, AF_INET6, "2001:db8::1:0:0:7"},
      {"::ffff:192.0.2.9", true, AF_INET, "192.0.2.9"},  // mapped: plain IPv4
      {"::", true, AF_INET6, "::"},
      {"256.1.1.1", false, 0, ""},
      {"10.1.2", false, 0, ""},
      {"[::1]", false, 0, ""},
      {"fe80::1%eth0", false, 0, ""},
      {"example.org", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IPAddress a;
    ASSERT_EQ(parseIPAddress(c.text, a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(formatIPAddress(a), c.printed);
  }
}

// Each case parses a block, then tests whether an address lies inside it; failing blocks are not
// tested further.
TEST(NetAddress, NetworksMatchWithinTheirFamilyAndPrefix) {
  struct Case {
    const char* block;
    const char* address;
    bool parses;
    bool inside;
  };
  // The /63 case masks the low bit of the fourth group, turning 2001:db8:0:1:: into 2001:db8::,
  // which contains 2001:db8::5.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.200.1.1", true, true},
      {"10.0.0.0/8", "11.0.0.1", true, false},
      {"10.9.9.9/8", "10.0.0.1", true, true},  // host bits dropped
      {"2001:db8::/32", "2001:db8:ffff::1", true, true},
      {"2001:db8::/32", "2001:db9::1", true, false},
      {"2001:db8:0:1::/64", "2001:db8:0:1:abcd::9", true, true},
      {"2001:db8:0:1::/63", "2001:db8::5", true, true},
      {"2001:db8::7", "2001:db8:0::7", true, true},  // bare: the whole address
      {"2001:db8::7", "2001:db8::8", true, false},
      {"::/0", "2001:db8::8", true, true},
      {"::/0", "10.0.0.1", true, false},  // families never mix
      {"10.0.0.0/8", "::ffff:10.0.0.1", true, true},
      {"2001:db8::/129", "", false, false},
      {"10.0.0.0/33", "", false, false},
      {"2001:db8::/", "", false, false},
      {"2001:db8::/x", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.address);
    IPNetwork n;
    ASSERT_EQ(parseIPNetwork(c.block, n), c.parses);
    if (!c.parses) continue;
    IPAddress a;
    ASSERT_TRUE(parseIPAddress(c.address, a));
    EXPECT_EQ(networkContains(n, a), c.inside);
  }
}

TEST(NetAddress, ScreeningPrefixIsTheTextPrefixForIPv4AndTheSlash64ForIPv6) {
  EXPECT_EQ(screeningPrefix("192.168.1.77", 6), "192.16");
  EXPECT_EQ(screeningPrefix("2001:db8:1:2:aaaa::1", 6), "2001:db8:1:2::/64");
  EXPECT_EQ(screeningPrefix("2001:db8:1:2:bbbb:1:2:3", 6), "2001:db8:1:2::/64");
  EXPECT_EQ(screeningPrefix("2001:db8:1:3::1", 6), "2001:db8:1:3::/64");
  EXPECT_EQ(canonicalIPv6("0:0::1"), "::1");
  EXPECT_EQ(canonicalIPv6("10.0.0.1"), "");
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("10.0.0.1", 80), "10.0.0.1:80");
}

// A probe for IPv6 loopback: it binds ::1 on a system-chosen port, since the zeroed struct has
// port 0.
bool ipv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd == -1) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Connects to the listener and returns the peer text the listener sees.
std::string acceptedPeer(int listenFd, int port, int family) {
  // The client socket is blocking, so connect returns only after the loopback handshake has
  // finished.
  int c = socket(family, SOCK_STREAM, 0);
  sockaddr_storage to{};
  socklen_t length;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), length), 0) << strerror(errno);
  std::string peer;
  // The listener is non-blocking, so accept can fail until the connection is queued; 500 tries 10
  // ms apart wait about five seconds, and an empty string means the connection was never accepted.
  for (int i = 0; i < 500 && peer.empty(); ++i) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    int a = accept(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (a == -1) {
      usleep(10000);
      continue;
    }
    peer = formatSocketAddress(reinterpret_cast<sockaddr*>(&from), fromLength, nullptr);
    close(a);
  }
  close(c);
  return peer;
}

TEST(NetAddress, WildcardIPv6ListenerServesIPv4ClientsAsPlainIPv4) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface (::1 cannot be bound)";
  const char* step = "";
  int port = 0;
  int fd = openTcpListener("::", 0, 8, step, port);
  ASSERT_NE(fd, -1) << step << ": " << strerror(errno);
  ASSERT_GT(port, 0);
  EXPECT_EQ(acceptedPeer(fd, port, AF_INET), "127.0.0.1");
  EXPECT_EQ(acceptedPeer(fd, port, AF_INET6), "::1");
  close(fd);
}

// "localhost" is a name and not an address, so it is refused at step "address" before any socket
// is made, while a literal loopback address gets a working listener.
TEST(NetAddress, ListenerRefusesWhatIsNotAnAddress) {
  const char* step = "";
  int port = 0;
  EXPECT_EQ(openTcpListener("localhost", 0, 8, step, port), -1);
  EXPECT_STREQ(step, "address");
  int fd = openTcpListener("127.0.0.1", 0, 8, step, port);
  ASSERT_NE(fd, -1);
  EXPECT_EQ(acceptedPeer(fd, port, AF_INET), "127.0.0.1");
  close(fd);
}

}  // namespace
