/*
 * Parses, compares, masks and prints IPv4 and IPv6 addresses, and opens listening TCP sockets.
 * Parsed and socket addresses are stored through setIPv4 or setIPv6, which clear the whole struct
 * and turn IPv4-mapped IPv6 into plain IPv4, so a mapped peer is compared and printed as IPv4. A
 * network is masked to its prefix when it is parsed, so testing containment is just masking the
 * candidate the same way and comparing bytes. The listener reports a parse failure or any failing
 * system call as -1, with errno set and a step name.
 */
#include "runtime/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

namespace {

// The mapped form is ten zero bytes, then 0xff 0xff, then the IPv4 address in the last four bytes.
bool isMappedIPv4(const uint8_t* b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, sizeof prefix) == 0;
}

// The struct is reset first, so a reused IPAddress keeps no family or bytes from an earlier value.
void setIPv4(IPAddress& out, const void* four) {
  out = IPAddress{};
  out.family = AF_INET;
  std::memcpy(out.bytes, four, 4);
}

void setIPv6(IPAddress& out, const uint8_t* sixteen) {
  if (isMappedIPv4(sixteen)) {
    setIPv4(out, sixteen + 12);
    return;
  }
  out = IPAddress{};
  out.family = AF_INET6;
  std::memcpy(out.bytes, sixteen, 16);
}

// Allowing at most three digits keeps v far from overflow. Leading zeros are accepted ("032" gives
// 32), while signs, spaces and an empty string are refused.
bool parsePrefixLength(std::string_view digits, int max, int& out) {
  if (digits.empty() || digits.size() > 3) return false;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Keeps the first bits bits and zeroes the rest. For bits 20, bytes 0 and 1 are kept whole, byte 2
// gets 0xff << 4 cut to 0xf0, and byte 3 onward get 0. For bits 0 every byte is cleared.
void maskTo(IPAddress& a, int bits) {
  size_t n = a.length();
  for (size_t i = 0; i < n; ++i) {
    int left = bits - static_cast<int>(i) * 8;
    if (left >= 8) continue;
    a.bytes[i] &= left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
  }
}

}  // namespace

// Only length() bytes are compared: 4 for IPv4 and 16 for IPv6.
bool IPAddress::operator==(const IPAddress& other) const {
  return family == other.family && std::memcmp(bytes, other.bytes, length()) == 0;
}

// inet_pton needs a NUL-terminated string, so the view is copied into a buffer sized for the
// longest address text. Longer input is refused without being parsed, and IPv4 is tried before
// IPv6.
bool parseIPAddress(std::string_view text, IPAddress& out) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  uint8_t raw[16];
  if (inet_pton(AF_INET, buf, raw) == 1) {
    setIPv4(out, raw);
    return true;
  }
  if (inet_pton(AF_INET6, buf, raw) == 1) {
    setIPv6(out, raw);
    return true;
  }
  return false;
}

bool parseIPNetwork(std::string_view text, IPNetwork& out) {
  size_t slash = text.find('/');
  IPAddress address;
  if (!parseIPAddress(text.substr(0, slash), address)) return false;
  int max = address.family == AF_INET6 ? 128 : 32;
  int bits = max;
  if (slash != std::string_view::npos && !parsePrefixLength(text.substr(slash + 1), max, bits)) {
    return false;
  }
  maskTo(address, bits);
  out.address = address;
  out.prefixBits = bits;
  return true;
}

// Different families never match, so "::/0" does not contain an IPv4 address, while a mapped peer,
// already stored as IPv4, does match IPv4 blocks.
bool networkContains(const IPNetwork& network, const IPAddress& address) {
  if (network.address.family != address.family) return false;
  IPAddress masked = address;
  maskTo(masked, network.prefixBits);
  return masked == network.address;
}

// An unset address, or one inet_ntop cannot print, gives an empty string.
std::string formatIPAddress(const IPAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.family == 0 ||
      inet_ntop(address.family, address.bytes, text, sizeof text) == nullptr) {
    return "";
  }
  return text;
}

// An unknown family or a too-short length leaves ip unset, which gives "" and port 0.
std::string formatSocketAddress(const struct sockaddr* address, socklen_t length, int* port) {
  IPAddress ip;
  int p = 0;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    setIPv4(ip, &in->sin_addr);
    p = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    setIPv6(ip, in6->sin6_addr.s6_addr);
    p = ntohs(in6->sin6_port);
  }
  if (port != nullptr) *port = p;
  return formatIPAddress(ip);
}

std::string canonicalIPv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return "";
  IPAddress address;
  if (!parseIPAddress(text, address)) return "";
  return formatIPAddress(address);
}

std::string screeningPrefix(const std::string& ip, size_t ipv4Chars) {
  if (ip.find(':') == std::string::npos) return ip.substr(0, ipv4Chars);
  IPAddress address;
  if (!parseIPAddress(ip, address) || address.family != AF_INET6) return ip;
  maskTo(address, 64);
  return formatIPAddress(address) + "/64";
}

// Any colon in the host counts as IPv6 and gets brackets.
std::string joinHostPort(const std::string& host, int port) {
  std::string text;
  bool v6 = host.find(':') != std::string::npos;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

// step always points to a string literal, so the caller never has to free it.
int openTcpListener(const std::string& address, int port, int backlog, const char*& step,
                    int& boundPort) {
  IPAddress ip;
  if (!parseIPAddress(address, ip)) {
    step = "address";
    errno = EINVAL;
    return -1;
  }
  // Only the all-zero IPv6 address "::" counts as the dual-stack wildcard.
  static const uint8_t zero[16] = {};
  bool anyIPv6 = ip.family == AF_INET6 && std::memcmp(ip.bytes, zero, 16) == 0;
  int fd = socket(ip.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1 && anyIPv6 && errno == EAFNOSUPPORT) {
    // A kernel without IPv6 still serves IPv4 on every address.
    ip = IPAddress{};
    ip.family = AF_INET;
    anyIPv6 = false;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd == -1) {
    step = "socket";
    return -1;
  }
  // close may change errno, so the error of the failed call is saved first and restored
  // afterwards.
  auto fail = [&](const char* what) {
    int err = errno;
    close(fd);
    step = what;
    errno = err;
    return -1;
  };
  int on = 1;
  // SO_REUSEADDR lets a restarted process bind the port while connections from its previous run
  // are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) return fail("setsockopt");
  if (anyIPv6) {
    // "::" serves IPv4 clients too, whatever the system's default is.
    int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == -1) {
      return fail("setsockopt");
    }
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ip.family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(in6->sin6_addr.s6_addr, ip.bytes, 16);
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, ip.bytes, 4);
    length = sizeof *in;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1) return fail("bind");
  if (listen(fd, backlog) == -1) return fail("listen");
  // When port 0 was requested, getsockname is how the chosen port is learned; the address text it
  // yields is discarded.
  length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1) {
    return fail("getsockname");
  }
  formatSocketAddress(reinterpret_cast<sockaddr*>(&storage), length, &boundPort);
  return fd;
}

}  // namespace net
