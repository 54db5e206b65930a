/*
 * Checks webhook URLs and signs webhook bodies. parseCallbackUrl splits a URL into scheme, host,
 * port and target. checkCallbackUrl builds on it: it resolves the host unless it is a literal
 * address, and it refuses the URL if any resulting address lies in one of isPrivateAddress's
 * blocks, unless private callbacks are allowed. signWebhook stands apart from both and produces
 * the header value a receiver checks with the shared secret.
 */
#include "messaging/webhook_policy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace messaging {

bool parseCallbackUrl(std::string_view url, CallbackUrl& out) {
  out = CallbackUrl();
  if (url.starts_with("https://")) {
    out.https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  // The authority ends at the first '/', '?' or '#'. For example, "example.com?q" gives authority
  // "example.com" and target "?q".
  const size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  out.target = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  // A target that begins with '?' or '#' gets a leading '/', and the fragment is then cut. So "?q"
  // becomes "/?q", "/dlr?x=1#frag" becomes "/dlr?x=1", and a bare "#f" becomes "/".
  if (!out.target.empty() && out.target[0] != '/') out.target.insert(0, "/");
  if (const size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  // User information would let "https://trusted@10.0.0.1/" read as trusted.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  out.port = out.https ? 443 : 80;
  std::string_view host = authority, port;
  // For bracketed IPv6, only ":port" may follow the ']'. "[2001:db8::1]:81" gives host
  // "2001:db8::1" and port "81".
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  // A trailing colon with no digits, as in "example.com:", is refused instead of falling back to
  // the default port.
  if (!port.empty() || (authority.back() == ':')) {
    int p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be digits in 1..65535. "0" and "70000" fail the range check; "80x" fails
    // because from_chars stops before the end.
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 1 || p > 65535) {
      return false;
    }
    out.port = p;
  }
  out.host.assign(host);
  return true;
}

bool isPrivateAddress(const net::IPAddress& address) {
  static const char* const kBlocks[] = {
      "0.0.0.0/8",     "10.0.0.0/8",  "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
      "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/3",
      "::/128",        "::1/128",     "fc00::/7",      "fe80::/10",   "ff00::/8",
      "64:ff9b::/96",  "2001:db8::/32",
  };
  for (const char* text : kBlocks) {
    net::IPNetwork block;
    if (net::parseIPNetwork(text, block) && net::networkContains(block, address)) return true;
  }
  return false;
}

std::string checkCallbackUrl(std::string_view url, bool allowPrivate,
                             std::vector<net::IPAddress>* addresses) {
  CallbackUrl parts;
  if (!parseCallbackUrl(url, parts)) return "must be an http or https URL with a host";
  std::vector<net::IPAddress> found;
  net::IPAddress literal;
  if (net::parseIPAddress(parts.host, literal)) {
    found.push_back(literal);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(parts.host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
      return kCallbackHostUnresolved;
    }
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      int port = 0;
      net::IPAddress ip;
      // Each answer goes through its text form back into an IPAddress. Answers that do not parse
      // back are left out, and if none remain the host counts as unresolved.
      if (net::parseIPAddress(net::formatSocketAddress(a->ai_addr, a->ai_addrlen, &port), ip)) {
        found.push_back(ip);
      }
    }
    freeaddrinfo(list);
    if (found.empty()) return kCallbackHostUnresolved;
  }
  // One private address among the answers refuses the whole URL, so a name that resolves to both a
  // public and a loopback address is refused.
  if (!allowPrivate) {
    for (const net::IPAddress& ip : found) {
      if (isPrivateAddress(ip)) {
        return "its host is a loopback, private or link-local address (messaging.allow_private_callbacks)";
      }
    }
  }
  if (addresses != nullptr) *addresses = std::move(found);
  return {};
}

std::string signWebhook(std::string_view secret, int64_t unixTime, std::string_view body) {
  const std::string time = std::to_string(unixTime);
  std::string signed_;
  signed_.reserve(time.size() + 1 + body.size());
  signed_.append(time).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "t=" + time + ",v1=";
  // Each MAC byte becomes two lower-case hex digits, high nibble first, so SHA-256's 32 bytes give
  // 64 characters after "v1=".
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0F]);
  }
  return out;
}

}  // namespace messaging
