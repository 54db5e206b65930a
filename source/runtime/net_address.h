// IP addresses as the daemon meets them: peer addresses of accepted
// connections, listening addresses, and the address lists of the
// configuration (whitelist, trusted networks, allowed addresses). IPv4 and
// IPv6 alike; an IPv4 peer reaching a dual-stack listener is shown and
// matched as plain IPv4, never as ::ffff:a.b.c.d.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

struct IPAddress {
  int family = 0;          // AF_INET or AF_INET6; 0 when unset
  uint8_t bytes[16] = {};  // network order; 4 used for AF_INET
  size_t length() const { return family == AF_INET6 ? 16 : 4; }
  bool operator==(const IPAddress& other) const;
};

// Strict text forms: a dotted quad of four 0..255 groups, or any IPv6 text
// form inet_pton takes (no brackets, no zone). An IPv4-mapped IPv6 text
// gives the IPv4 address.
bool parseIPAddress(std::string_view text, IPAddress& out);

// An address block: "a.b.c.d/n" (n 0..32), "v6/n" (n 0..128), or a bare
// address (all of it). Host bits beyond the prefix are dropped.
struct IPNetwork {
  IPAddress address;
  int prefixBits = 0;
};
bool parseIPNetwork(std::string_view text, IPNetwork& out);
// True when address lies in the block (same family, same prefix).
bool networkContains(const IPNetwork& network, const IPAddress& address);

// Standard text of an address: dotted quad, or the RFC 5952 IPv6 form.
std::string formatIPAddress(const IPAddress& address);
// The peer of an accepted or connected socket: its text (unmapped) and port.
std::string formatSocketAddress(const struct sockaddr* address, socklen_t length, int* port);

// The text an IPv6 whitelist or allowed-address entry is compared as:
// its standard form ("0:0::1" and "::1" are one entry). Empty for text
// that is not an IPv6 address.
std::string canonicalIPv6(std::string_view text);

// The key under which flood screening counts attempts from a neighbourhood:
// for IPv4 the first `ipv4Chars` characters of the address text, for IPv6
// the /64 the address is in (one host or site usually owns a whole /64),
// as "<prefix>::/64".
std::string screeningPrefix(const std::string& ip, size_t ipv4Chars);

// "host:port", with brackets around an IPv6 host ("[::1]:2775").
std::string joinHostPort(const std::string& host, int port);

// Listening socket on address:port ("::" dual-stack, "0.0.0.0", or one
// local address; port 0 picks a free one), non-blocking, SO_REUSEADDR,
// close-on-exec. On failure returns -1 with errno set and step naming the
// call that failed ("address", "socket", "setsockopt", "bind", "listen").
// "::" on a host without IPv6 falls back to 0.0.0.0. boundPort receives the
// port listened on.
int openTcpListener(const std::string& address, int port, int backlog, const char*& step,
                    int& boundPort);

}  // namespace net
